/*
 * Maps the toolkit's error codes to fixed texts through one switch; VideoReader falls back on
 * these when imLastFailure has nothing to say.
 */
#include "VideoErrors.h"

#include "imfile.h"

const char* VideoErrorMessage(int code) {
    switch (code) {
    case IM_ERR_OPEN: return "Error Opening File.";
    case IM_ERR_ACCESS: return "Error Accessing File.";
    case IM_ERR_FORMAT: return "Invalid Format.";
    case IM_ERR_DATA: return "Image type not Suported.";
    case IM_ERR_COMPRESS: return "Invalid or unsupported compression.";
    case IM_ERR_MEM: return "Insuficient memory.";
    default: return "Unkown error.";
    }
}

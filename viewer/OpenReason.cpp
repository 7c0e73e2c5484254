#include "OpenReason.h"

#include "VideoReader.h"

std::string OpenFailureReason(const char* path) {
    // The quiet reader tells the reasons apart (VideoClass's codes do not
    // say which system call failed or why), and reads the same containers.
    QuietVideo probe;
    std::string why;
    if (probe.Open(path, &why)) {
        // Only the frame buffer can have failed.
        why = "not enough memory for a frame of " + std::to_string(probe.Width()) + "x" +
              std::to_string(probe.Height());
    }
    return OpenFailure(path, why);
}

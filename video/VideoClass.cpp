#include "VideoClass.h"

#include "VideoErrors.h"

#include <cstring>
#include <iostream>

VideoClass::VideoClass()
    : imageCount(0), frameWidth(0), frameHeight(0), colorMode(0), dataType(0) {
    formatName[0] = '\0';
    compressionName[0] = '\0';
    imFormatAVI();
}

int VideoClass::OpenVideoFile(const char* name) {
    std::cout << "OpenVideoFile..." << std::endl;
    // A second open replaces the first: its file and buffer go first.
    reader.Close();
    Release();
    imageCount = 0;
    failure.clear();
    const int error = reader.OpenFile(name);
    if (error != IM_ERR_NONE) {
        failure = reader.Refusal(error);
        std::cout << "CALL: imFileOpen" << std::endl;
        ReportError(error);
        return 0;
    }
    reader.GetInfo(formatName, compressionName, &imageCount);

    const int code = reader.ReadInfo(0, &frameWidth, &frameHeight, &colorMode, &dataType);
    if (code != IM_ERR_NONE) {
        failure = reader.Refusal(code);
        std::cout << "Error: " << code << " reading image info (ReadImageInfo)." << std::endl;
        ReportError(code);
        return 0;
    }
    std::cout << "Creating a new image..." << std::endl;
    Allocate(frameWidth, frameHeight);
    if (!PixelData()) {
        // The frame was read; its buffer is what could not be had.
        failure = "not enough memory for a frame of " + std::to_string(frameWidth) + "x" + std::to_string(frameHeight);
        std::cout << "Error: " << IM_ERR_MEM << " creating a new image (Allocate)." << std::endl;
        ReportError(IM_ERR_MEM);
        return 0;
    }
    std::cout << "OpenVideoFile... Done." << std::endl;
    return 1;
}

int VideoClass::LoadFrame(int index) {
    int code = reader.ReadInfo(index, &frameWidth, &frameHeight, &colorMode, &dataType);
    // The buffer was sized from frame 0: a frame of another size would not
    // fit it, so it is refused rather than written past the end.
    if (code == IM_ERR_NONE && (frameWidth != Width() || frameHeight != Height() || !PixelData()))
        code = IM_ERR_DATA;
    if (code != IM_ERR_NONE) {
        std::cout << "Error: " << code << " reading image info (ReadImageInfo)." << std::endl;
        ReportError(code);
        return 0;
    }

    // The buffer's own layout, palette frames expanded.
    code = reader.ReadData(PixelData());
    if (code != IM_ERR_NONE) {
        std::cout << "Error: " << code << " reading image data (ReadImageData)." << std::endl;
        ReportError(code);
        return 0;
    }
    return 1;
}

void VideoClass::CloseVideoFile() {
    // The handle is forgotten with the file, so that a second close or a
    // LoadFrame after it reports an error instead of touching freed memory.
    // A file that was opened has frames (imageCount stays after the close);
    // after an open that failed there is nothing to close and nothing to say,
    // so callers may close whatever the open's result.
    if (!reader.IsOpen()) {
        if (imageCount > 0) {
            std::cout << "CALL: imFileClose" << std::endl;
            ReportError(IM_ERR_ACCESS);
        }
        return;
    }
    reader.Close();
}

void VideoClass::ReportError(int code) { std::cout << "Erro: " << VideoErrorMessage(code) << std::endl; }

void VideoClass::ReportFileInfo(int colourMode) {
    std::cout << "File Info...." << std::endl;
    std::cout << "Color Mode: " << imColorModeSpaceName(colourMode) << std::endl;
    std::cout << ((colourMode & IM_PACKED) ? "Color Mode PACKED" : "Color Mode NON PACKED") << std::endl;
    std::cout << ((colourMode & IM_ALPHA) ? "Com ALPHA" : "Sem ALPHA") << std::endl;
    std::cout << ((colourMode & IM_TOPDOWN) ? "TopDown" : "BottonUP") << std::endl;
}

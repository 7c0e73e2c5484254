// The frame viewer: globals and GLUT callbacks.
#pragma once

#include "VideoClass.h"

extern VideoClass video;     // the one video reader; its buffer holds the frame shown
extern int currentFrame;     // index of the frame the next redisplay reads
extern int highlightOn;      // whether the highlight pass runs before drawing

// Start-up before GLUT: console lines and opening `path`, a file of any
// container the frame tools read, or the AVI file "3KM.avi" when `path` is
// null. Ends the process (status 0, after waiting for Enter) when the video
// cannot be opened; a named file's reason goes to stderr first.
void InitViewer(const char* path);
void DisplayFrame();
void Reshape(int width, int height);
void OnKey(unsigned char key, int x, int y);
void OnSpecialKey(int key, int x, int y);
// Zoom that stretches the frame (the first frame's size) over the window.
void FitZoomToWindow(float* zoomX, float* zoomY);

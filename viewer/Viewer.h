// The frame viewer: globals and GLUT callbacks.
#pragma once

#include "VideoClass.h"

extern VideoClass video;     // the one video reader; its buffer holds the frame shown
extern int currentFrame;     // index of the frame the next redisplay reads
extern int highlightOn;      // whether the highlight pass runs before drawing

// Start-up before GLUT: console lines and opening `path` ("3KM.avi" when
// no path is given). Ends the process (status 0, after waiting for Enter)
// when the video cannot be opened.
void InitViewer(const char* path);
void DisplayFrame();
void Reshape(int width, int height);
void OnKey(unsigned char key, int x, int y);
void OnSpecialKey(int key, int x, int y);
// Zoom that stretches the frame (the first frame's size) over the window.
void FitZoomToWindow(float* zoomX, float* zoomY);

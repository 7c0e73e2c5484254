#include "Viewer.h"

#include "Highlight.h"
#include "VideoReader.h"

#include <GL/glut.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

VideoClass video;
int currentFrame = 0;
int highlightOn = 0;

void InitViewer(const char* path) {
    std::cout << "Init...";
    imFormatAVI();
    // A file named on the command line may be of any container the frame
    // tools read; the default 3KM.avi stays an AVI file, as it always was.
    if (path) {
        imFormatMP4();
        imFormatMKV();
    }
    if (!video.OpenVideoFile(path ? path : "3KM.avi")) {
        // The console keeps its lines; a named file also gets the reason in
        // plain words on stderr, from what the failed open found.
        if (path) std::fprintf(stderr, "framora: %s\n", OpenFailure(path, video.FailureReason()).c_str());
        std::cout << "Video nao existe. Pressione ENTER para encerrar." << std::endl;
        std::getchar();
        std::exit(0);
    }
    std::cout << "Nro de Frames:" << video.FrameCount() << std::endl;
    std::cout << "Fim." << std::endl;
}

void Reshape(int width, int height) {
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glViewport(0, 0, width, height);
    glOrtho(0, width, 0, height, -1, 1);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
}

void FitZoomToWindow(float* zoomX, float* zoomY) {
    *zoomX = static_cast<float>(static_cast<double>(glutGet(GLUT_WINDOW_WIDTH)) / video.Width());
    *zoomY = static_cast<float>(static_cast<double>(glutGet(GLUT_WINDOW_HEIGHT)) / video.Height());
}

void DisplayFrame() {
    glClear(GL_COLOR_BUFFER_BIT);
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glOrtho(-10, 10, -10, 10, -1, 1);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();

    const int ok = video.LoadFrame(currentFrame);
    currentFrame += 1;
    std::cout << "Frame: " << currentFrame << std::endl;

    // Frame N - 1 is read but never shown: the counter wraps here and the
    // window keeps its previous picture.
    if (currentFrame == video.FrameCount()) {
        currentFrame = 0;
        return;
    }
    if (ok) {
        video.SetPosition(-10, -10);
        float zx, zy;
        FitZoomToWindow(&zx, &zy);
        video.SetZoomX(zx);
        video.SetZoomY(zy);
        if (highlightOn) HighlightDarkPixels(video);
        video.Draw();
    } else {
        std::cout << "Erro..." << std::endl;
    }
    glutSwapBuffers();
}

void OnKey(unsigned char key, int, int) {
    switch (key) {
    case 27:
        video.CloseVideoFile();
        std::exit(0);
    case ' ':
        glutPostRedisplay();
        break;
    case 'c':
        highlightOn = !highlightOn;
        glutPostRedisplay();
        break;
    default:
        break;
    }
}

void OnSpecialKey(int, int, int) {}

// A caller's own window that draws an ImageClass: a 3 x 2 image (rows of
// 9 bytes, not a multiple of 4) stretched over a 300 x 200 window, in a
// context left at OpenGL's default unpack alignment of 4. The window test
// reads the window back and compares it with the image.
//
// Prints "alignment before draw: N" and "alignment after draw: N" on the
// first display, then waits for the window to be closed or killed.
#include "ImageClass.h"

#include <GL/glut.h>

#include <cstdio>

namespace {

ImageClass image(3, 2);
bool reported = false;

void Display() {
    glClearColor(0, 0, 1, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glOrtho(0, glutGet(GLUT_WINDOW_WIDTH), 0, glutGet(GLUT_WINDOW_HEIGHT), -1, 1);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();

    GLint before = 0, after = 0;
    glGetIntegerv(GL_UNPACK_ALIGNMENT, &before);
    image.SetPosition(0, 0);
    image.SetZoomX(static_cast<float>(glutGet(GLUT_WINDOW_WIDTH)) / image.Width());
    image.SetZoomY(static_cast<float>(glutGet(GLUT_WINDOW_HEIGHT)) / image.Height());
    image.Draw();
    glGetIntegerv(GL_UNPACK_ALIGNMENT, &after);
    glutSwapBuffers();
    if (!reported) {
        std::printf("alignment before draw: %d\nalignment after draw: %d\n", before, after);
        std::fflush(stdout);
        reported = true;
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Six different colours, bottom row first: any shift of the top row
    // shows as a wrong colour.
    const unsigned char colours[6][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255},
                                         {255, 255, 0}, {0, 255, 255}, {255, 0, 255}};
    for (int i = 0; i < 6; ++i) image.PutPixel(i % 3, i / 3, colours[i][0], colours[i][1], colours[i][2]);

    glutInit(&argc, argv);
    glutInitDisplayMode(GLUT_DOUBLE | GLUT_RGB);
    glutInitWindowPosition(10, 10);
    glutInitWindowSize(300, 200);
    glutCreateWindow("ImageClass Draw test");
    glutDisplayFunc(Display);
    glutMainLoop();
    image.Release();
    return 0;
}

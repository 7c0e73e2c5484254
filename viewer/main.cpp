#include "Viewer.h"

#include <GL/glut.h>

#include <cstdio>

int main(int argc, char** argv) {
    InitViewer();

    glutInit(&argc, argv);
    glutInitDisplayMode(GLUT_DOUBLE | GLUT_DEPTH | GLUT_RGB);
    glutInitWindowPosition(10, 10);
    glutInitWindowSize(650, 500);
    glutCreateWindow("Framora - v2.0");

    glClearColor(0, 0, 1, 1);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);

    glutDisplayFunc(DisplayFrame);
    glutReshapeFunc(Reshape);
    glutKeyboardFunc(OnKey);
    glutSpecialFunc(OnSpecialKey);

    glutMainLoop();
    std::printf("FIM\n");
    return 0;
}

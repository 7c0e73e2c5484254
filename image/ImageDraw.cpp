// The one part of ImageClass that needs OpenGL, in a library of its own
// (image_gl) so that programs without a window do not link OpenGL.
#include "ImageClass.h"

#include <GL/gl.h>

void ImageClass::Draw() {
    glPixelZoom(zoomX, zoomY);
    glRasterPos2f(static_cast<float>(positionX), static_cast<float>(positionY));
    glDrawPixels(width, height, GL_RGB, GL_UNSIGNED_BYTE, pixels);
}

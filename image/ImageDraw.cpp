// The one part of ImageClass that needs OpenGL, in a library of its own
// (image_gl) so that programs without a window do not link OpenGL.
#include "ImageClass.h"

#include <GL/gl.h>

void ImageClass::Draw() {
    // Rows are tightly packed: say so in whatever context draws, not only
    // in one set up for it. Nothing else reads this setting back.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glPixelZoom(zoomX, zoomY);
    glRasterPos2f(static_cast<float>(positionX), static_cast<float>(positionY));
    glDrawPixels(width, height, GL_RGB, GL_UNSIGNED_BYTE, pixels);
}

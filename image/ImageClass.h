// In-memory RGB raster, 8 bits per sample.
//
// Layout: samples interleaved R, G, B; row 0 is the bottom row; rows follow
// upward with no bytes between them. This is what glDrawPixels reads as a
// GL_RGB / GL_UNSIGNED_BYTE block with unpack alignment 1, so the buffer goes
// to OpenGL unchanged.
//
// Ownership: the image owns its buffer and frees it only in Release(). There
// is no destructor: copying an ImageClass copies the fields, and the copy
// shares the buffer with its source (the viewer relies on that).
//
// Pixel access does no bounds checks: callers keep 0 <= x < width and
// 0 <= y < height.
#pragma once

class ImageClass {
public:
    ImageClass();
    ImageClass(int width, int height);

    // Takes width * height * 3 bytes, all 255 (white); resets position and
    // zoom. Does not free a buffer already held. On allocation failure (or a
    // size the int offsets cannot address) the image is left without a buffer.
    void Allocate(int width, int height);
    void Release();

    unsigned char* PixelData() { return pixels; }
    const unsigned char* PixelData() const { return pixels; }
    int Width() const { return width; }
    int Height() const { return height; }

    void SetPosition(int x, int y);
    void SetZoomX(float zoom);
    void SetZoomY(float zoom);
    int PositionX() const { return positionX; }
    int PositionY() const { return positionY; }
    float ZoomX() const { return zoomX; }
    float ZoomY() const { return zoomY; }

    // Needs a current OpenGL context; sets its unpack alignment to 1, which
    // rows of width * 3 bytes need, and leaves it so. Defined in
    // ImageDraw.cpp, library image_gl: only programs that draw link OpenGL.
    void Draw();

    void PutPixel(int x, int y, unsigned char r, unsigned char g, unsigned char b);
    void GetPixel(int x, int y, unsigned char* r, unsigned char* g, unsigned char* b) const;
    // 0.3 R + 0.59 G + 0.11 B, in double, added left to right.
    double Intensity(int x, int y) const;
    void FillWhite();
    // Copies width * height * 3 bytes into target's buffer; the target's
    // fields stay as they are, and its buffer must be at least that large.
    void CopyPixelsTo(ImageClass& target) const;

    // BMP files (uncompressed 24-bit). LoadBMP: 1 on success, 0 on failure,
    // which leaves the image without a buffer but with its previous size.
    // SaveBMP: 0 on success, 1 on failure. Bmp.h tells which files they take
    // and how a file is replaced.
    int LoadBMP(const char* name);
    int SaveBMP(const char* name);

    // Drawing primitives; they clip nothing.
    void HorizontalSpan(int y, int x1, int x2, unsigned char r, unsigned char g, unsigned char b);
    void VerticalSpan(int x, int y1, int y2, unsigned char r, unsigned char g, unsigned char b);
    void DrawRectangle(int x1, int y1, int x2, int y2, unsigned char r, unsigned char g, unsigned char b);
    void DrawLine(int x1, int y1, int x2, int y2, unsigned char r, unsigned char g, unsigned char b);

private:
    int positionX;
    int positionY;
    float zoomX;
    float zoomY;
    unsigned char* pixels;
    int width;
    int height;
};

// The raster buffer: layout, pixel access, luminance, release and copy.
#include "ImageClass.h"
#include "image_test_util.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(ImageClassTest, NewImageIsWhiteAndPixelsAreBottomUpRgbTriples) {
    ScopedImage img(2, 1);
    ASSERT_NE(img.PixelData(), nullptr);
    // A 2 x 1 image holds 2 * 1 * 3 = 6 bytes, and white sets each to 255.
    EXPECT_EQ(BufferOf(img), std::vector<unsigned char>(6, 255));

    img.PutPixel(0, 0, 1, 2, 3);
    EXPECT_EQ(BufferOf(img), (std::vector<unsigned char>{1, 2, 3, 255, 255, 255}));

    // Rows are tightly packed even when width * 3 is not a multiple of 4.
    ScopedImage wide(3, 2);
    wide.PutPixel(1, 1, 7, 8, 9);
    // Offset is (y * width + x) * 3, here 12. Rows padded to 12 bytes would put this pixel at 15
    // instead.
    const unsigned char* p = wide.PixelData() + (1 * 3 + 1) * 3;
    EXPECT_EQ(p[0], 7);
    EXPECT_EQ(p[1], 8);
    EXPECT_EQ(p[2], 9);
}

TEST(ImageClassTest, GetPixelReturnsWhatPutPixelWrote) {
    ScopedImage img(5, 3);
    // Red follows x, green follows y, and their ranges (0-40, 1-41, 194-200 for blue) share no
    // value, so swapped axes or channels fail. Reading starts only after every write, which also
    // exposes pixels that overwrite each other.
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x) img.PutPixel(x, y, x * 10, y * 20 + 1, 200 - x - y);
    for (int y = 0; y < 3; ++y) {
        for (int x = 0; x < 5; ++x) {
            unsigned char r, g, b;
            img.GetPixel(x, y, &r, &g, &b);
            EXPECT_EQ(r, x * 10) << x << "," << y;
            EXPECT_EQ(g, y * 20 + 1) << x << "," << y;
            EXPECT_EQ(b, 200 - x - y) << x << "," << y;
        }
    }
}

TEST(ImageClassTest, IntensityWeightsChannelsExactly) {
    struct Case {
        unsigned char r, g, b;
        double expected;
    };
    // Exact equality: the viewer compares with a threshold of 50, so a grey
    // 50 must not come out as 49.999...
    const Case cases[] = {
        {50, 50, 50, 50.0}, {51, 51, 51, 51.0}, {255, 255, 255, 255.0}, {255, 0, 0, 76.5}, {0, 0, 0, 0.0},
    };
    ScopedImage img(1, 1);
    for (const Case& c : cases) {
        img.PutPixel(0, 0, c.r, c.g, c.b);
        EXPECT_EQ(img.Intensity(0, 0), c.expected) << int(c.r) << "," << int(c.g) << "," << int(c.b);
    }
    // Pure green and blue give 0.59 * 255 and 0.11 * 255, which binary doubles can't hold exactly,
    // so these two allow a few units of rounding.
    img.PutPixel(0, 0, 0, 255, 0);
    EXPECT_DOUBLE_EQ(img.Intensity(0, 0), 150.45);
    img.PutPixel(0, 0, 0, 0, 255);
    EXPECT_DOUBLE_EQ(img.Intensity(0, 0), 28.05);
}

TEST(ImageClassTest, ReleaseFreesBufferAndKeepsSize) {
    ScopedImage empty;
    empty.Release();
    EXPECT_EQ(empty.PixelData(), nullptr);
    EXPECT_EQ(empty.Width(), 0);

    ScopedImage img(4, 3);
    img.Release();
    EXPECT_EQ(img.PixelData(), nullptr);
    EXPECT_EQ(img.Width(), 4);
    EXPECT_EQ(img.Height(), 3);
    // ScopedImage's destructor releases once more at scope end, so repeated calls must stay
    // harmless.
    img.Release();  // a second release is a no-op
    EXPECT_EQ(img.PixelData(), nullptr);
}

TEST(ImageClassTest, CopyPixelsToCopiesBytesOnly) {
    ScopedImage src(3, 2);
    // i runs along the rows, so i = 4 is pixel (1, 1) with bytes 4, 104, 204. All 18 bytes differ,
    // and a misplaced one shows.
    for (int i = 0; i < 6; ++i) src.PutPixel(i % 3, i / 3, i, 100 + i, 200 + i);
    ScopedImage dst(3, 2);
    dst.SetPosition(5, -7);
    dst.SetZoomX(2.0f);
    dst.SetZoomY(0.5f);

    src.CopyPixelsTo(dst);
    EXPECT_EQ(BufferOf(dst), BufferOf(src));
    // A shared buffer would be released twice, once by each destructor.
    EXPECT_NE(dst.PixelData(), src.PixelData());
    EXPECT_EQ(dst.PositionX(), 5);
    EXPECT_EQ(dst.PositionY(), -7);
    EXPECT_EQ(dst.ZoomX(), 2.0f);
    EXPECT_EQ(dst.ZoomY(), 0.5f);
    EXPECT_EQ(dst.Width(), 3);
    EXPECT_EQ(dst.Height(), 2);
}

}  // namespace

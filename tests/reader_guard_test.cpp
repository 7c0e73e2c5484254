// Every frame of every codec at narrow, odd and 8-mod-16 widths, read into
// a buffer of exactly width * height * 3 bytes that a guard page follows:
// a conversion that writes one byte past the frame faults here, in every
// build. The pixels must equal the ffmpeg tool's decode.
#include "corpus_util.h"
#include "guarded_buffer.h"
#include "imfile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

using fuzz::GuardedBuffer;

namespace {

struct WidthCase {
    std::string name, file, reference;
    int width = 0, height = 0, frames = 0, tolerance = 0;
};

std::vector<WidthCase> ReadWidths() {
    std::vector<WidthCase> out;
    for (const auto& c : ReadTsv("widths/widths.tsv")) {
        if (c.size() < 6) continue;
        WidthCase w;
        w.name = c[0];
        w.file = CorpusDir() + "/widths/" + c[1];
        w.reference = CorpusDir() + "/widths/" + c[0] + ".rgb";
        w.width = std::stoi(c[2]);
        w.height = std::stoi(c[3]);
        w.frames = std::stoi(c[4]);
        w.tolerance = std::stoi(c[5]);
        out.push_back(w);
    }
    return out;
}

TEST(ReaderGuard, EveryWidthAndCodecStaysInsideTheFrame) {
    imFormatAVI();
    const std::vector<WidthCase> cases = ReadWidths();
    ASSERT_FALSE(cases.empty()) << "no widths table in " << CorpusDir();
    for (const WidthCase& c : cases) {
        SCOPED_TRACE(c.name);
        int err = -1;
        FileHandle file(imFileOpen(c.file.c_str(), &err), imFileClose);
        ASSERT_EQ(err, 0);
        int count = 0;
        imFileGetInfo(file.get(), nullptr, nullptr, &count);
        ASSERT_EQ(count, c.frames);
        const size_t pixels = static_cast<size_t>(c.width) * c.height;
        const std::vector<unsigned char> ref = ReadFile(c.reference);
        ASSERT_EQ(ref.size(), pixels * 3 * c.frames);
        for (int i = 0; i < count; ++i) {
            int w = 0, h = 0, mode = 0, type = -1;
            ASSERT_EQ(imFileReadImageInfo(file.get(), i, &w, &h, &mode, &type), 0) << "frame " << i;
            ASSERT_EQ(w, c.width);
            ASSERT_EQ(h, c.height);
            GuardedBuffer rgb(pixels * 3);
            if (imColorModeSpace(mode) == IM_RGB) {
                ASSERT_EQ(imFileReadImageData(file.get(), rgb.data(), 0, IM_PACKED), 0) << "frame " << i;
            } else {
                // Indices into a buffer of their own size, then expanded in
                // place in one of the RGB size.
                GuardedBuffer map(pixels);
                ASSERT_EQ(imFileReadImageData(file.get(), map.data(), 0, IM_PACKED), 0) << "frame " << i;
                EXPECT_TRUE(map.HeadIntact());
                uint32_t pal[256];
                int palCount = 0;
                imFileGetPalette(file.get(), pal, &palCount);
                std::copy(map.data(), map.data() + pixels, rgb.data());
                imConvertMapToRGB(rgb.data(), static_cast<int>(pixels), 3, 1, pal, palCount);
            }
            EXPECT_TRUE(rgb.HeadIntact()) << "frame " << i;
            EXPECT_LE(MaxDiff(rgb.data(), ref.data() + pixels * 3 * i, pixels * 3), c.tolerance) << "frame " << i;
        }
    }
}

}  // namespace

/* The toolkit called from C: registration, open, information, one frame,
 * palette, names, close. Prints how many checks ran and how many failed;
 * exits 1 when any failed. */
#include "imfile.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int checks = 0;
static int failures = 0;
#define CHECK(cond)                                                            \
    do {                                                                       \
        checks++;                                                              \
        if (!(cond)) {                                                         \
            fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #cond); \
            failures++;                                                        \
        }                                                                      \
    } while (0)

int main(int argc, char** argv) {
    int err = -1;
    if (argc < 2) {
        fprintf(stderr, "usage: toolkit_c_test FILE.avi (uncompressed 24-bit)\n");
        return 2;
    }
    /* No format registered yet: nothing accepts the file. */
    CHECK(imFileOpen(argv[1], &err) == NULL);
    CHECK(err == IM_ERR_FORMAT);
    imFormatAVI();
    err = -1;
    CHECK(imFileOpen("/nonexistent/clip.avi", &err) == NULL);
    CHECK(err == IM_ERR_OPEN);

    err = -1;
    imFile* f = imFileOpen(argv[1], &err);
    CHECK(f != NULL);
    CHECK(err == IM_ERR_NONE);
    if (f) {
        char format[10], compression[14];
        int count = 0, w = 0, h = 0, mode = -1, type = -1;
        imFileGetInfo(f, format, compression, &count);
        CHECK(strcmp(format, "AVI") == 0);
        CHECK(strcmp(compression, "NONE") == 0);
        CHECK(count > 0);
        CHECK(imFileCanDecode(f) == 1);
        CHECK(imFileReadImageInfo(f, 0, &w, &h, &mode, &type) == IM_ERR_NONE);
        CHECK(w > 0 && h > 0);
        CHECK(mode == IM_PACKED);
        CHECK(type == 0);
        CHECK(imFileReadImageInfo(f, count, NULL, NULL, NULL, NULL) == IM_ERR_DATA);
        /* Uncompressed, 25 frames a second, every frame a key frame. */
        imStreamInfo info;
        CHECK(imFileGetStreamInfo(f, &info) == IM_ERR_NONE);
        CHECK(info.fourcc == 0);
        CHECK(strcmp(info.codec, "rawvideo") == 0);
        CHECK(info.rate_num == 25 && info.rate_den == 1);
        CHECK(info.key_frames == count);
        CHECK(info.dropped_chunks == 0 && info.damaged_chunks == 0);
        CHECK(imFileGetStreamInfo(f, NULL) == IM_ERR_ACCESS);
        CHECK(imFileGetStreamInfo(NULL, &info) == IM_ERR_ACCESS);
        /* The index past the end leaves frame 0 current. */
        unsigned char* px = malloc((size_t)w * h * 3);
        CHECK(px != NULL);
        if (px) {
            CHECK(imFileReadImageData(f, px, 0, IM_PACKED) == IM_ERR_NONE);
            CHECK(imFileReadImageData(f, px, 1, IM_PACKED) == IM_ERR_DATA);
        }
        free(px);

        /* The palette goes into the caller's array of 256 32-bit entries
         * and not a byte past it: the guard behind the array keeps its
         * bytes. This file's frames have no palette: the grey ramp. */
        struct {
            uint32_t entries[256];
            uint32_t guard[256];
        } pal;
        int palette_count = -1, ramp = 1, guard_kept = 1;
        memset(&pal, 0xA5, sizeof pal);
        imFileGetPalette(f, pal.entries, &palette_count);
        CHECK(palette_count == 256);
        for (uint32_t i = 0; i < 256; i++) {
            if (pal.entries[i] != i * 0x010101u) ramp = 0;
            if (pal.guard[i] != 0xA5A5A5A5u) guard_kept = 0;
        }
        CHECK(ramp);
        CHECK(guard_kept);
        imFileClose(f);
    }
    imFileClose(NULL);
    CHECK(imFileCanDecode(NULL) == -1);

    /* Palette expansion in place, and the colour-space names. */
    const uint32_t palette[2] = {0x102030, 0xA0B0C0};
    unsigned char map[6] = {1, 0};
    imConvertMapToRGB(map, 2, 3, 1, palette, 2);
    CHECK(memcmp(map, "\xA0\xB0\xC0\x10\x20\x30", 6) == 0);
    CHECK(strcmp(imColorModeSpaceName(IM_MAP | IM_PACKED), "Map") == 0);
    CHECK(strcmp(imColorModeSpaceName(9), "") == 0);

    printf("%d checks, %d failed\n", checks, failures);
    return failures ? 1 : 0;
}

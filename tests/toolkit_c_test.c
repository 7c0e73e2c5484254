/* The toolkit called from C: registration, open, one frame, close. */
#include "imfile.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int failures = 0;
#define CHECK(cond)                                                   \
    do {                                                              \
        if (!(cond)) {                                                \
            fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #cond); \
            failures++;                                               \
        }                                                             \
    } while (0)

int main(int argc, char** argv) {
    int err = -1;
    if (argc < 2) {
        fprintf(stderr, "usage: toolkit_c_test FILE.avi\n");
        return 2;
    }
    /* No format registered yet: nothing accepts the file. */
    CHECK(imFileOpen(argv[1], &err) == NULL && err == IM_ERR_FORMAT);
    imFormatAVI();
    CHECK(imFileOpen("/nonexistent/clip.avi", &err) == NULL && err == IM_ERR_OPEN);

    imFile* f = imFileOpen(argv[1], &err);
    CHECK(f != NULL && err == IM_ERR_NONE);
    if (f) {
        char format[10], compression[14];
        int count = 0, w = 0, h = 0, mode = 0, type = -1;
        imFileGetInfo(f, format, compression, &count);
        CHECK(strcmp(format, "AVI") == 0);
        CHECK(count > 0);
        CHECK(imFileReadImageInfo(f, 0, &w, &h, &mode, &type) == IM_ERR_NONE);
        CHECK(w > 0 && h > 0 && type == 0);
        unsigned char* px = malloc((size_t)w * h * 3);
        CHECK(px && imFileReadImageData(f, px, 0, IM_PACKED) == IM_ERR_NONE);
        free(px);
        imFileClose(f);
    }
    printf("%d passed, %d failed\n", failures ? 0 : 1, failures ? 1 : 0);
    return failures ? 1 : 0;
}

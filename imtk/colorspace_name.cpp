/*
 * Names a color mode's color space by table lookup; space numbers from 9 up give "".
 */
#include "imfile.h"

const char* imColorModeSpaceName(int color_mode) {
    static const char* const names[] = {"RGB",        "Map",        "Gray",       "Binary", "CMYK",
                                        "Y'CbCr",     "CIE L*a*b*", "CIE L*u*v*", "CIE XYZ"};
    const int space = imColorModeSpace(color_mode);
    return space < 9 ? names[space] : "";
}

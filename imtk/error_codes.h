// The codes the reader's functions return and store: the public header's
// imErrorCodes under the same names and numbers (imfile.cpp checks that
// they agree), so that the C entry points hand them on as they stand while
// nothing inside the reader includes the public header.
#pragma once

namespace imtk {

enum ErrorCode : int {
    IM_ERR_NONE = 0,
    IM_ERR_OPEN = 1,
    IM_ERR_ACCESS = 2,
    IM_ERR_FORMAT = 3,
    IM_ERR_DATA = 4,
    IM_ERR_COMPRESS = 5,
    IM_ERR_MEM = 6
};

}  // namespace imtk

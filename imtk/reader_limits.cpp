/*
 * Shares one writable set of limits by reference.
 */
#include "reader_limits.h"

namespace imtk {

ReaderLimits& Limits() {
    // Built on first call, even during static initialisation.
    static ReaderLimits limits;
    return limits;
}

}  // namespace imtk

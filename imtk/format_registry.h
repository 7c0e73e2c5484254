// The toolkit's list of registered file formats.
#pragma once

namespace imtk {
// Number of AVI registrations so far (each imFormatAVI call adds one).
int RegisteredAviFormats();
}  // namespace imtk

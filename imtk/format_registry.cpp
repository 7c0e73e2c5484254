#include "format_registry.h"

#include "imfile.h"

#include <atomic>
#include <cstdlib>

extern "C" {
#include <libavutil/log.h>
}

namespace {
std::atomic<int> aviRegistrations{0};
}

namespace imtk {
int RegisteredAviFormats() { return aviRegistrations.load(); }
}  // namespace imtk

void imFormatAVI(void) {
    // The library's own log goes to stderr; keep it quiet so a damaged file
    // does not flood the console. FRAMORA_AV_LOG=1 turns it back on.
    if (aviRegistrations.fetch_add(1) == 0 && !std::getenv("FRAMORA_AV_LOG")) av_log_set_level(AV_LOG_QUIET);
}

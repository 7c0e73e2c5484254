/*
 * Keeps a one-line frame counter on standard error. Finished frames are counted under a mutex and
 * may redraw the line; messages and the finish take the same mutex and first end a line left open,
 * which lineOpen records.
 */
#include "progress.h"

#include <unistd.h>

#include <cstdio>

namespace {

using Clock = std::chrono::steady_clock;

// About ten redraws a second: enough to look alive, too few to cost.
constexpr auto kRedrawEvery = std::chrono::milliseconds(100);

// Rounds before splitting, so that 3599.6 gives 1:00:00 and not 59:60.
std::string Duration(double seconds) {
    const long s = static_cast<long>(seconds + 0.5);
    char text[32];
    if (s >= 3600)
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
    return text;
}

}  // namespace

bool StderrIsTerminal() { return isatty(STDERR_FILENO) == 1; }

// Counting the interval from the start leaves the first 100 ms undrawn, unless the last frame
// finishes.
Progress::Progress(size_t total, bool shown) : total(total), shown(shown), start(Clock::now()), lastDrawn(start) {}

void Progress::Advance() {
    std::lock_guard<std::mutex> lock(mutex);
    ++done;
    Draw(done == total);
}

void Progress::Message(const char* name, const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex);
    if (lineOpen) std::fputc('\n', stderr);
    lineOpen = false;
    std::fprintf(stderr, "%s: %s\n", name, text.c_str());
    std::fflush(stderr);
}

void Progress::Finish() {
    std::lock_guard<std::mutex> lock(mutex);
    if (lineOpen) std::fputc('\n', stderr);
    lineOpen = false;
    std::fflush(stderr);
}

// Callers already hold the mutex, which is not recursive: locking it here would deadlock.
void Progress::Draw(bool force) {
    if (!shown) return;
    const Clock::time_point now = Clock::now();
    if (!force && now - lastDrawn < kRedrawEvery) return;
    lastDrawn = now;
    const double elapsed = std::chrono::duration<double>(now - start).count();
    const double rate = elapsed > 0 ? done / elapsed : 0;
    // Uses the average since the start: 50 of 200 frames in 10 s is 5 a second, so 0:30 left.
    const std::string left = rate > 0 ? Duration((total - done) / rate) : "-:--";
    // Spaces at the end wipe what a longer line left behind.
    std::fprintf(stderr, "\rframe %zu of %zu, %.1f frames/s, %s left   ", done, total, rate, left.c_str());
    std::fflush(stderr);
    lineOpen = true;
}

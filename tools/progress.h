// Progress of a frame tool on standard error, rewritten in place, and only
// when standard error is a terminal: logs and pipes get nothing but real
// messages. Safe to use from several threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>

class Progress {
public:
    // `shown` false keeps the counter off even on a terminal.
    Progress(size_t total, bool shown);

    // One more frame finished (done or failed).
    void Advance();
    // A message line on standard error, prefixed "NAME: ", that does not
    // run into the counter.
    void Message(const char* name, const std::string& text);
    // Ends the counter's line.
    void Finish();

private:
    void Draw(bool force);

    std::mutex mutex;
    const size_t total;
    const bool shown;
    size_t done = 0;
    bool lineOpen = false;
    const std::chrono::steady_clock::time_point start;
    std::chrono::steady_clock::time_point lastDrawn;
};

// Whether standard error is a terminal.
bool StderrIsTerminal();

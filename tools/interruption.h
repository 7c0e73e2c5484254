// SIGINT and SIGTERM as a request to stop: a tool that writes files ends
// its work cleanly (no temporary file left behind, a line saying what was
// done), then ends by the same signal, so that a calling shell sees the
// status of death by it (130, 143).
#pragma once

#include <atomic>
#include <functional>
#include <thread>

class Interruption {
public:
    // Calls onStop, once, on a thread of its own, at the first SIGINT or
    // SIGTERM from then on. A signal the process ignores (as a shell makes
    // background jobs ignore SIGINT) stays ignored. When that thread cannot
    // start, nothing changes: the signals end the process at once, as
    // without this class.
    explicit Interruption(std::function<void()> onStop);
    // Finish().
    ~Interruption();
    Interruption(const Interruption&) = delete;
    Interruption& operator=(const Interruption&) = delete;

    // Puts the signals' former handling back (a signal from then on ends the
    // process at once) and waits for the thread. Call before telling what
    // was done.
    void Finish();
    // The signal that asked to stop, or 0.
    int Signal() const { return signal; }
    // Ends the process by that signal, with its default action.
    [[noreturn]] void Die() const;

private:
    std::function<void()> onStop;
    std::thread watcher;
    std::atomic<int> signal{0};
    bool installed = false;
};

// SIGINT and SIGTERM as a request to stop: a tool that writes files ends
// its work cleanly (no temporary file left behind, a line saying what was
// done), then ends by the same signal, so that a calling shell sees the
// status of death by it (130, 143).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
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

// Worker threads tell here that they have ended, and the thread that waits
// for them gives up a short while after a request to stop: a worker blocked
// for good (on a FIFO no one reads, a device, a hung file system) must not
// keep the process from ending by the signal.
class Finishing {
public:
    // A worker's last act.
    void Finished();
    // A request to stop (from Interruption's onStop): Wait gives up `grace`
    // from now.
    void Stopping();
    // Waits until `workers` have finished, or until the grace after
    // Stopping() is over; whether they all finished. Those that did not
    // must neither be joined nor have their resources touched.
    bool Wait(size_t workers, std::chrono::milliseconds grace);

private:
    std::mutex mutex;
    std::condition_variable changed;
    size_t finished = 0;
    bool stopping = false;
};

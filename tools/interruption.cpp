#include "interruption.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <exception>

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM};

// The handler may only do what is safe in a signal handler: it writes the
// signal's number to a pipe, and the watcher thread does the rest. The pipe
// stays open for the process's life, so that a handler still running on
// another thread never writes into a descriptor reused since.
int pipeEnds[2] = {-1, -1};
struct sigaction formerActions[2];

void OnSignal(int number) {
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(number);
    if (::write(pipeEnds[1], &byte, 1) < 0) {
        // A full pipe already holds a request to stop.
    }
    errno = saved;
}

bool OpenPipe() {
    if (pipeEnds[0] >= 0) return true;
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) return false;
    // Never block a handler: one byte waiting is request enough.
    ::fcntl(pipeEnds[1], F_SETFL, O_NONBLOCK);
    return true;
}

}  // namespace

Interruption::Interruption(std::function<void()> stop) : onStop(std::move(stop)) {
    // Without a pipe the signals keep their default action: the process
    // ends at once, as it did before.
    if (!OpenPipe()) return;
    try {
        watcher = std::thread([this] {
            unsigned char byte = 0;
            for (;;) {
                const ssize_t n = ::read(pipeEnds[0], &byte, 1);
                if (n < 0 && errno == EINTR) continue;
                if (n == 1 && byte != 0) {
                    signal = byte;
                    onStop();
                }
                return;
            }
        });
    } catch (const std::exception&) {
        return;
    }
    struct sigaction action = {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int i = 0; i < 2; ++i) {
        sigaction(kSignals[i], nullptr, &formerActions[i]);
        if (formerActions[i].sa_handler != SIG_IGN) sigaction(kSignals[i], &action, nullptr);
    }
    installed = true;
}

Interruption::~Interruption() { Finish(); }

void Interruption::Finish() {
    if (installed) {
        for (int i = 0; i < 2; ++i) sigaction(kSignals[i], &formerActions[i], nullptr);
        installed = false;
    }
    if (!watcher.joinable()) return;
    if (signal == 0) {
        // Wakes the watcher when no signal came, and is its last read
        // otherwise: a byte that stays in the pipe harms nothing.
        const unsigned char stop = 0;
        while (::write(pipeEnds[1], &stop, 1) < 0 && errno == EINTR) {
        }
    }
    watcher.join();
}

void Interruption::Die() const {
    const int number = signal;
    std::signal(number, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, number);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    std::raise(number);
    std::_Exit(128 + number);
}

void Finishing::Finished() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++finished;
    }
    changed.notify_all();
}

void Finishing::Stopping() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    changed.notify_all();
}

bool Finishing::Wait(size_t workers, std::chrono::milliseconds grace) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return finished >= workers || stopping; });
    return changed.wait_for(lock, grace, [&] { return finished >= workers; });
}

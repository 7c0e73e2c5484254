#include "quiet_video.h"

#include <iostream>
#include <sstream>

namespace {

// Points std::cout at a string for its lifetime. Only the thread that talks
// to the reader may hold one.
class CaughtConsole {
public:
    CaughtConsole() : saved(std::cout.rdbuf(text.rdbuf())) {}
    ~CaughtConsole() { std::cout.rdbuf(saved); }
    CaughtConsole(const CaughtConsole&) = delete;
    CaughtConsole& operator=(const CaughtConsole&) = delete;

    // The reader ends every failure with "Erro: " and the code's text.
    std::string Reason() const {
        const std::string all = text.str();
        const size_t at = all.rfind("Erro: ");
        if (at == std::string::npos) return "unknown error";
        std::string reason = all.substr(at + 6);
        while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) reason.pop_back();
        return reason;
    }

private:
    std::ostringstream text;
    std::streambuf* saved;
};

}  // namespace

QuietVideo::~QuietVideo() {
    CaughtConsole quiet;
    // Closing a handle that never opened is harmless.
    video.CloseVideoFile();
    video.Release();
}

bool QuietVideo::Open(const std::string& path, std::string* reason) {
    CaughtConsole quiet;
    opened = video.OpenVideoFile(path.c_str()) == 1;
    if (!opened) *reason = quiet.Reason();
    return opened;
}

bool QuietVideo::Load(int index, std::string* reason) {
    if (!opened) {
        *reason = "no video open";
        return false;
    }
    CaughtConsole quiet;
    if (video.LoadFrame(index) == 1) return true;
    *reason = quiet.Reason();
    return false;
}

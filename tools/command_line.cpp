/*
 * Turns a tool's argument vector into settings and its output state into an exit status.
 * WalkArguments drives the parsing: it sorts out positionals and help requests itself and hands
 * other options to the tool's callback, which can use OptionValue and ParseThreshold. Parsers
 * return false and fill *error for the caller to print. The loop index is shared by pointer, so an
 * option can consume the argument after it.
 */
#include "command_line.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "version.h"

namespace {
// ferror catches a write that failed earlier, which a flush with nothing left to send would not
// report.
bool StdoutWritten() { return std::fflush(stdout) == 0 && !std::ferror(stdout); }
}  // namespace

void Complain(const char* program, const char* message) { std::fprintf(stderr, "%s: %s\n", program, message); }

bool HelpOrVersion(const char* arg, bool* help, bool* version) {
    if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) return *help = true;
    if (std::strcmp(arg, "--version") == 0) return *version = true;
    return false;
}

int AnswerHelpOrVersion(const char* program, const char* usage, bool help) {
    if (help)
        std::fputs(usage, stdout);
    else
        PrintVersion(program);
    return StdoutWritten() ? kExitDone : kExitFailed;
}

int OutputStatus(const char* program, bool failed) {
    if (!StdoutWritten()) {
        // A reader that went away (| head) took what it wanted: no word.
        if (errno != EPIPE) Complain(program, "cannot write to standard output");
        return kExitFailed;
    }
    return failed ? kExitFailed : kExitDone;
}

bool ParseDecimal(const char* text, long long* value) {
    if (*text == '\0') return false;
    long long v = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
        // Past this bound further digits are checked but dropped, so v cannot overflow: twenty
        // nines stop at eighteen, still a huge value.
        if (v <= LLONG_MAX / 10 - 9) v = v * 10 + (*p - '0');
    }
    *value = v;
    return true;
}

bool ParseThreshold(const std::string& text, int* threshold, std::string* error) {
    long long v = 0;
    if (!ParseDecimal(text.c_str(), &v) || v > 255) {
        *error = "--threshold takes a whole number from 0 to 255, not '" + text + "'";
        return false;
    }
    *threshold = static_cast<int>(v);
    return true;
}

// "--" counts as an option here, so WalkArguments must test for it before asking the callback.
bool LooksLikeOption(const char* arg) { return arg[0] == '-' && arg[1] != '\0' && !(arg[1] >= '0' && arg[1] <= '9'); }

bool OptionValue(int argc, char** argv, int* i, const char* name, std::string* value, bool* matched,
                 std::string* error) {
    const char* arg = argv[*i];
    const size_t n = std::strlen(name);
    *matched = false;
    if (std::strncmp(arg, name, n) != 0) return true;
    // With "--format", n is 8: "--format=png" yields "png", "--format=" an empty value, and
    // "--formats" falls through as no match.
    if (arg[n] == '=') {
        *matched = true;
        *value = arg + n + 1;
        return true;
    }
    if (arg[n] != '\0') return true;
    *matched = true;
    if (*i + 1 >= argc) {
        *error = std::string(name) + " needs a value (try --help)";
        return false;
    }
    *value = argv[++*i];
    // Leaves *i on the value, whatever it looks like; the walk's own ++i then steps past it.
    return true;
}

bool WalkArguments(int argc, char** argv, std::vector<std::string>* positional, bool* help, bool* version,
                   const std::function<OptionUse(int* i, std::string* error)>& own, std::string* error) {
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        // After the first "--" even a second one is positional.
        if (optionsEnded || !LooksLikeOption(arg)) {
            positional->push_back(arg);
        } else if (std::strcmp(arg, "--") == 0) {
            optionsEnded = true;
        } else if (HelpOrVersion(arg, help, version)) {
            return true;
        } else {
            switch (own(&i, error)) {
            case OptionUse::kTaken: break;
            case OptionUse::kBad: return false;
            case OptionUse::kUnknown:
                *error = std::string("unknown option '") + arg + "' (try --help)";
                return false;
            }
        }
    }
    return true;
}

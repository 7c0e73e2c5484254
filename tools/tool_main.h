// What every frame tool's main does around its work.
#pragma once

#include <exception>
#include <string>

#include "command_line.h"
#include "frame_queue.h"

// Parses the arguments with `parse` (a usage error: one line, kExitUsage),
// answers --help or --version (Options has `help` and `version`), or else
// returns what `run` returns. A failure thrown out of `run` before its work
// is under way (memory running out, a thread that cannot start) is one
// line and kExitFailed.
template <typename Options>
int RunTool(const char* program, const char* usage, int argc, char** argv,
            bool (*parse)(int, char**, Options*, std::string*), int (*run)(const Options&)) {
    Options options;
    std::string error;
    if (!parse(argc, argv, &options, &error)) {
        Complain(program, error.c_str());
        return kExitUsage;
    }
    if (options.help || options.version) return AnswerHelpOrVersion(program, usage, options.help);
    try {
        return run(options);
    } catch (const std::exception& e) {
        Complain(program, FailureText(e));
        return kExitFailed;
    }
}

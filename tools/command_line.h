// Argument checks shared by the frame tools.
#pragma once

#include <functional>
#include <string>
#include <vector>

// The frame tools' exit statuses, as coreutils and ffmpeg users expect:
// everything done; some frames not read or written, or the run stopped; a
// usage error (nothing done).
enum ExitStatus { kExitDone = 0, kExitFailed = 1, kExitUsage = 2 };

// "PROGRAM: MESSAGE" on standard error. Needs no memory of its own: it also
// reports memory running out.
void Complain(const char* program, const char* message);

// "-h"/"--help" sets *help, "--version" *version; false for anything else.
// Either ends the parsing: nothing else is done then.
bool HelpOrVersion(const char* arg, bool* help, bool* version);

// --help's text, or --version's line, on standard output; the exit status
// (kExitFailed when standard output cannot be written).
int AnswerHelpOrVersion(const char* program, const char* usage, bool help);

// The exit status of a tool whose output went to standard output: flushed
// first, and kExitFailed with a line when any of it could not be written
// (without one when its reader went away: EPIPE); else kExitFailed when `failed`, kExitDone otherwise.
int OutputStatus(const char* program, bool failed);

// Decimal digits only: no sign, no spaces, no base prefix. Values past any
// frame count are clamped, as they are out of range anyway.
bool ParseDecimal(const char* text, long long* value);

// --threshold's value: 0 to 255. On failure *error says so.
bool ParseThreshold(const std::string& text, int* threshold, std::string* error);

// An argument that starts with "-" and is not a negative number ("-5" is a
// bad frame, not an option) nor "-" alone.
bool LooksLikeOption(const char* arg);

// "--name VALUE" or "--name=VALUE" at argv[*i]: *matched tells whether it is
// that option; if so *value is its value and *i has moved past it. False,
// with *error set, when the value is missing.
bool OptionValue(int argc, char** argv, int* i, const char* name, std::string* value, bool* matched,
                 std::string* error);

// What a tool made of one of its own options.
enum class OptionUse { kTaken, kUnknown, kBad };

// The walk every frame tool makes over its arguments. Arguments that are
// not options, and all after "--", go to *positional in order; "-h",
// "--help" and "--version" set options' `help` or `version` and end the
// walk (nothing else is checked then). Any other option goes to `own`,
// which may move *i past a value (OptionValue) and says kBad with *error
// set for a wrong value; one it does not know is "unknown option 'ARG'
// (try --help)". False with *error set on a usage error.
bool WalkArguments(int argc, char** argv, std::vector<std::string>* positional, bool* help, bool* version,
                   const std::function<OptionUse(int* i, std::string* error)>& own, std::string* error);

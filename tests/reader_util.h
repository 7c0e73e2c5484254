// Shared by the reader tests: the hostile/ manifest of the corpus and a
// check run in a child process, so a crash fails one case, not the run.
#pragma once

#include "corpus_util.h"
#include "imfile.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

struct HostileEntry {
    std::string name, file, kind;
    int expected = -1;
    std::vector<std::string> extra;  // the damaged rows' reference columns
};

inline std::vector<HostileEntry> ReadHostile(const std::string& kind) {
    std::vector<HostileEntry> out;
    for (const auto& c : ReadTsv("hostile/hostile.tsv")) {
        if (c.size() < 4 || c[2] != kind) continue;
        HostileEntry e;
        e.name = c[0];
        e.file = CorpusDir() + "/hostile/" + c[1];
        e.kind = c[2];
        e.expected = c[3] == "-" ? -1 : std::stoi(c[3]);
        e.extra.assign(c.begin() + 4, c.end());
        out.push_back(e);
    }
    return out;
}

// Runs check in a forked child: "" is success, anything else the failure.
// A crash or a sanitizer report ends the child with another status. The
// child exits normally, so that LeakSanitizer checks it as well.
#define EXPECT_CLEAN_IN_CHILD(check)                                        \
    EXPECT_EXIT(                                                            \
        {                                                                   \
            const std::string why = (check);                                \
            if (!why.empty()) std::fprintf(stderr, "%s\n", why.c_str());    \
            std::fflush(stderr);                                            \
            std::exit(why.empty() ? 0 : 1);                                 \
        },                                                                  \
        ::testing::ExitedWithCode(0), "")

// Reads the fixture corpus written by tests/fixtures/make_corpus.sh, and the
// helpers the reader tests share: handles that close on every path, the
// largest sample difference.
#pragma once

#include "imfile.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

struct CorpusEntry {
    std::string name, file, reference, compression;
    int width = 0, height = 0, frames = 0, tolerance = 0, colorMode = 0;
    // The defaults form an empty range: a frame would have to be at least -1 and at most -2, so
    // Concealed is false for every frame until a row sets both.
    int concealedFirst = -1, concealedLast = -2;  // frames from concealment
    bool Concealed(int frame) const { return frame >= concealedFirst && frame <= concealedLast; }
};

struct BadEntry {
    std::string name, path;
    int openError = 0;
    int infoError = -1;  // -1 when the open fails
};

inline std::string CorpusDir() {
    const char* dir = std::getenv("FRAMORA_CORPUS");
    return dir ? dir : "corpus";
}

inline std::vector<std::vector<std::string>> ReadTsv(const std::string& name) {
    std::vector<std::vector<std::string>> rows;
    // A file that cannot be opened gives no rows and no error, so a test looping over the result
    // must itself check that it saw some entries.
    std::ifstream in(CorpusDir() + "/" + name);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> cols;
        std::stringstream ss(line);
        // An empty column between two tabs is kept, but one after a final tab is lost.
        std::string col;
        while (std::getline(ss, col, '\t')) cols.push_back(col);
        rows.push_back(cols);
    }
    return rows;
}

inline std::vector<CorpusEntry> ReadCorpus() {
    std::vector<CorpusEntry> out;
    for (const auto& c : ReadTsv("corpus.tsv")) {
        if (c.size() < 9) continue;
        CorpusEntry e;
        e.name = c[0];
        e.file = CorpusDir() + "/" + c[1];
        // std::stoi throws on text that is not a number, so such a row ends the whole read instead
        // of being skipped.
        e.width = std::stoi(c[2]);
        e.height = std::stoi(c[3]);
        e.frames = std::stoi(c[4]);
        e.tolerance = std::stoi(c[5]);
        e.compression = c[6];
        e.colorMode = static_cast<int>(std::stol(c[7], nullptr, 16));
        e.reference = CorpusDir() + "/" + c[8];
        if (c.size() > 9 && c[9] != "-") {
            // A range 3-7 gives 3 and 7. A lone 5 has no dash: npos + 1 wraps to 0, both substr
            // calls return the whole text, and the range is 5 to 5.
            const size_t dash = c[9].find('-');
            e.concealedFirst = std::stoi(c[9].substr(0, dash));
            e.concealedLast = std::stoi(c[9].substr(dash + 1));
        }
        out.push_back(e);
    }
    return out;
}

inline std::vector<BadEntry> ReadBadInputs() {
    std::vector<BadEntry> out;
    for (const auto& c : ReadTsv("bad.tsv")) {
        if (c.size() < 3) continue;
        BadEntry e;
        e.name = c[0];
        // An empty path must stay empty: with the prefix it would name the corpus directory
        // instead.
        e.path = c[1].empty() || c[1][0] == '/' ? c[1] : CorpusDir() + "/" + c[1];
        e.openError = std::stoi(c[2]);
        e.infoError = (c.size() > 3 && c[3] != "-") ? std::stoi(c[3]) : -1;
        out.push_back(e);
    }
    return out;
}

inline std::vector<unsigned char> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Closes on every path, failed assertions included.
using FileHandle = std::unique_ptr<imFile, decltype(&imFileClose)>;

inline FileHandle OpenFile(const std::string& path, int* err) {
    // When imFileOpen returns null the handle is empty, and unique_ptr does not call imFileClose.
    return FileHandle(imFileOpen(path.c_str(), err), imFileClose);
}

// The largest difference between two runs of samples.
inline int MaxDiff(const unsigned char* a, const unsigned char* b, size_t n) {
    int m = 0;
    // The samples promote to int before the subtraction, so 3 against 250 gives -247 and counts as
    // 247.
    for (size_t i = 0; i < n; ++i) m = std::max(m, std::abs(a[i] - b[i]));
    return m;
}

// The parameter-set state a key-frame scanner keeps for later group reads
// (KeyframeScanner::SaveHeaders) is a string of native ints: it lives in
// memory only, in the process that wrote it.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>

namespace imtk {

inline void PutInt(std::string* out, int v) { out->append(reinterpret_cast<const char*>(&v), sizeof v); }

// Past the end of the string: 0, and `at` still moves on.
inline int GetInt(const std::string& in, size_t* at) {
    int v = 0;
    if (*at + sizeof v <= in.size()) std::memcpy(&v, in.data() + *at, sizeof v);
    *at += sizeof v;
    return v;
}

}  // namespace imtk

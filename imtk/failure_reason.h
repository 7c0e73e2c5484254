// Why the calling thread's last open or frame read failed, in words, where
// the reader knows more than the toolkit's code says (imLastFailure).
#pragma once

#include <string>

namespace imtk {

inline std::string& FailureText() {
    thread_local std::string text;
    return text;
}
inline void SetFailure(std::string why) { FailureText() = std::move(why); }
inline void ClearFailure() { FailureText().clear(); }

}  // namespace imtk

// Text for JSON documents: strings quoted and escaped so that any bytes,
// file names included, give valid JSON that is valid UTF-8.
#pragma once

#include <string>

// `text` as a JSON string literal, quotes included. '"', '\' and control
// bytes are escaped (\n, \t, ... or \u00XX, DEL as \u007f); well-formed
// UTF-8 sequences are kept as they are; bytes that are not part of one (a
// name in another encoding, a cut sequence, an overlong form, a surrogate)
// become U+FFFD, written \ufffd, one for each maximal broken part, as
// Unicode recommends (and as Python's decode with errors="replace" does).
std::string JsonString(const std::string& text);

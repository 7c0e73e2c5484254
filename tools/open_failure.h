// A closer reason for a file the reader takes for no video at all, where
// the file's shape tells more: an empty file, or an MP4/MOV file cut before
// its moov box (a recording that was never finished).
#pragma once

#include <string>

// Replaces *reason with "the file is empty" or "no moov box: is the file
// complete?" when `path` is such a file and *reason is the reader's "not a
// video file ..."; leaves it alone otherwise.
void RefineOpenFailure(const std::string& path, std::string* reason);

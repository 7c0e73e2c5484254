// Why the viewer could not open a named video, in a user's words.
#pragma once

#include <string>

// "cannot open video 'PATH': WHY", WHY as the frame tools give it (the
// system's reason, "not a video file ...", "the file has no frames", ...).
// Looks at the file again, so call it only after an open failed.
std::string OpenFailureReason(const char* path);

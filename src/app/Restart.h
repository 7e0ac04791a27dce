// Restarting in place: after the orderly stop the process runs its own
// program again (/proc/self/exe, the same arguments). The process id stays,
// so a service manager keeps following it; what the console hands over
// (its sessions) crosses in an anonymous memory file whose descriptor is
// named in the environment, read and closed at once by the new image.
#pragma once

#include <string>

// Execs the program again. Every descriptor but the hand-over is closed
// by the exec. Returns only when the exec failed (false, errno kept).
bool execSelf(char** argv, const std::string& handover);

// The hand-over left by the image before this one ("" when none); the
// descriptor and its environment entry are gone afterwards.
std::string takeHandoverFromEnv();

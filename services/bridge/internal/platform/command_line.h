#pragma once
// The process's own command line as other users see it (ps, /proc/<pid>/cmdline): the kernel
// shows the bytes of argv where the program was started, so a value written over there no
// longer shows.

#include <cstddef>

namespace quorvane::platform {

// Remembers where the arguments live. Called once from main, before anything else reads them.
void KeepCommandLine(int argc, char** argv);

// Overwrites argument `index` (0 is the program) from byte `from` to its end with '*', in
// place: the arguments keep their number and lengths. Does nothing for an argument that is not
// there.
void BlankArgument(size_t index, size_t from);

}  // namespace quorvane::platform

#pragma once
// Starting a program: the one place where the bridge makes a child process.
//
// A child normally belongs to the bridge and ends when the bridge ends, however it ends (a
// clean exit, a crash, kill -9). On Linux one keeper process per bridge (a small shell loop,
// started with the first such child) sees to that: it waits for the end of a pipe that only the
// bridge holds open, and then ends
//  - the whole tree of every child, by parent links: each child is the child subreaper of what
//    it starts (child_registry.h), so a double fork, a session of its own or an emptied
//    environment takes nothing out of it. The keeper is told each child's pid and start time,
//    and ends a tree only while its root is that same process; the orphans the bridge kept are
//    watched the same way;
//  - every process that carries the mark of this bridge in its environment (every child gets
//    it, and its own children inherit it), and every process still in the process group of a
//    child;
// then itself. It is the stand-in of a job object that kills its processes when its last
// handle closes. While the keeper runs, a child has no parent-death signal: that signal would
// end the child before the keeper looked, and hand what the child holds to init. Only when no
// keeper can be started does a child get one (SIGKILL, which the kernel sends when the *thread*
// that made the child ends, so every child is made by one spawner thread that lives as long as
// the process).
// A child that is let go on purpose (a window opened for the user) is not watched, has no
// parent-death signal and the mark is taken out of its environment.
//
// Either way the child is the child subreaper of its own descendants, and it starts in a
// process group of its own, with an empty signal mask and the default disposition of every
// signal, with the three given descriptors as its standard streams and no other descriptor of
// the bridge.

#include <string>
#include <vector>

#include "base/error.h"

namespace quorvane::platform {

struct SpawnRequest {
  std::string path;               // the program's file, used as given
  std::vector<std::string> argv;  // argv[0] included
  std::vector<std::string> env;   // "NAME=value" entries
  std::string dir;                // working directory; empty keeps the bridge's
  int stdinFd = -1;               // descriptors that become 0, 1 and 2; -1 gives /dev/null
  int stdoutFd = -1;
  int stderrFd = -1;
  // The child (and all it starts) ends when this process ends. False lets it go.
  bool endWithBridge = true;
  // What the child starts ends with the child (see child_registry.h for orphans).
  bool endDescendants = false;
};

// Starts the program and gives its pid; the caller reaps it. Errors: "chdir <dir>: <reason>"
// when the working directory cannot be entered, else "fork/exec <path>: <reason>".
base::Result<int> Spawn(const SpawnRequest& request);

// The environment entry ("NAME=value") that marks the processes of this bridge: every child
// that ends with the bridge, and its descendants, carry it.
std::string BridgeChildMark();

}  // namespace quorvane::platform

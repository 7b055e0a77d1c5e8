#pragma once
// Starting a program: the one place where the bridge makes a child process.
//
// A child normally belongs to the bridge and ends when the bridge ends, however it ends (a
// clean exit, a crash, kill -9). Two things see to that on Linux:
//  - the child gets a parent-death signal (SIGKILL) before it executes the program. The kernel
//    sends it when the *thread* that made the child ends, so every child is made by one
//    spawner thread that lives as long as the process;
//  - a parent-death signal reaches the direct child only, not what it starts (an agent's tool
//    commands, a shell's pipeline). Every child that belongs to the bridge therefore carries a
//    mark of this process in its environment, which its own children inherit, and one keeper
//    process per bridge (a small shell loop, started with the first such child) waits for the
//    end of a pipe that only the bridge holds open. When the bridge has ended, the keeper ends
//    every process that carries the mark, and every process still in the process group of a
//    child (which also holds one that started with an environment of its own), then itself. It is the stand-in of a job object that
//    kills its processes when its last handle closes.
// A child that is let go on purpose (a window opened for the user) gets neither: it has no
// parent-death signal and the mark is taken out of its environment.
//
// Either way the child is the child subreaper of its own descendants (child_registry.h), and it
// starts in a process group of its own, with an empty signal mask and
// the default disposition of every signal, with the three given descriptors as its standard
// streams and no other descriptor of the bridge.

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

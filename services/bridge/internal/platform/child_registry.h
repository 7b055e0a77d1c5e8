#pragma once
// The bridge's children and the orphans that land on it (internal to platform and procutil).
//
// Every child that Spawn makes is a child subreaper: a descendant whose parent ends (a double
// fork, a daemon) is handed to that child, not to init, so the child's tree by parent links
// holds everything it started, whatever group, session or environment a descendant chose.
// When such a child itself ends, the kernel hands what is left of its tree to the next
// subreaper up: the bridge, once AdoptOrphans has run. The registry tells the two kinds of
// children of the bridge apart: the ones Spawn made (registered under the lock that the fork
// holds, so that none is ever mistaken for an orphan) and the orphans that arrive.
//
// An orphan arrives when a child ends (or an orphan already adopted); it follows the rule of
// what ended: the tree of a child whose descendants end with it is ended at once; the
// descendants of a child that was let go are let go too (reaped, never signalled); every
// other orphan is kept, reaped when it exits and ended with the bridge. One thread of the
// registry waits for the adopted orphans (through pidfds) and looks for arrivals; the owner
// of a child that Spawn made waits for it itself, telling the registry through ChildExited
// before and ReapChild for the reap, which is the only way a spawned child is reaped.
// An orphan that arrives with no end seen (a kept orphan's own descendants) is kept. When two
// ends meet in one look, the strongest rule among them applies (end, then keep, then let go).
//
// What ends with the bridge (its children and kept orphans, by pid and start time) is also
// handed to the keeper (spawn.h) and kept in a record file, so that a bridge that is killed
// leaves nothing running: the keeper ends it at once, and a next start ends what the record
// lists when the keeper was killed too.

#include <cstdint>
#include <functional>
#include <string>

namespace quorvane::platform {

// What becomes of the descendants of a child when it ends.
enum class Descendants {
  kLetGo,  // they may outlive the bridge (the child was let go)
  kKeep,   // they end with the bridge
  kEnd,    // they end with the child
};

// Makes this process the child subreaper of its descendants and starts the registry's thread.
// Call it once, in the program (a test binary that runs other children of its own beside the
// spawner's must not). Later calls do nothing. False when the system refuses.
// With a record file, the registry keeps in it (at most one orphanScan late) the pid and start
// time of every child and kept orphan whose tree ends with the bridge, for EndLeftBehind.
bool AdoptOrphans(const std::string& recordFile = "");

// Ends the trees of the processes that the record file of an earlier bridge lists and that are
// still the same processes (same boot, pid and start time), then removes the file: what a
// bridge that was killed (with its keeper) left running. Only the one owner of the record may
// call it, before it adopts orphans itself. Gives how many were ended.
int EndLeftBehind(const std::string& recordFile);

// Runs `fork` (which gives the child's pid, or -1) under the registry's lock, and registers the
// child it made with its rule.
int ForkRegistered(const std::function<int()>& fork, Descendants rule);

// The owner of `pid` saw it exit (waitid with WNOWAIT, the zombie not reaped): the orphans of its
// tree that arrived meanwhile are dealt with by its rule before this returns.
void ChildExited(int pid);

// Reaps the exited child `pid` and forgets it; its raw wait status, or -1 when it could not be
// reaped.
int ReapChild(int pid);

// Reaps `pid` if it has exited, and forgets it: false while it runs.
bool ReapIfExited(int pid);

// Hands a kept orphan to the keeper (spawn.h), which ends its tree when the bridge has ended
// without ending it (kill -9).
void WatchAfterBridge(int pid, uint64_t start);

// Ends every kept orphan and its tree, and removes the record file (the bridge's own end).
void EndAdoptedOrphans();

}  // namespace quorvane::platform

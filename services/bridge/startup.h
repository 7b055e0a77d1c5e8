#pragma once
// The program's entry: command line to running bridge, and the routines only start-up uses.

#include <string>
#include <vector>

#include "provider/core/types.h"

namespace quorvane::bridge {

struct DesktopWindow;

// Splits at commas, trims, skips empty pieces, makes each absolute against `workingDir`.
// Never empty: the working directory alone when nothing is left.
std::vector<std::string> parseAllowedDirs(const std::string& list, const std::string& workingDir);

// A slug of the host name (at most 16 characters, "node" when empty), "-", and 16 hexadecimal
// digits of SHA-256 over "quorvane-node-v1:" + the public key.
std::string deriveDefaultNodeID(const std::string& hostName, const std::string& publicKey);

std::string formatBanner(const std::string& listenAddr, int port, const std::string& deviceName,
                         const std::vector<std::string>& allowedDirs,
                         const std::vector<provider::ProviderInfo>& providers);
void printBanner(const std::string& listenAddr, int port, const std::string& deviceName,
                 const std::vector<std::string>& allowedDirs,
                 const std::vector<provider::ProviderInfo>& providers);

// Ends the process the way start-up does: standard output and error flushed, no destructors run.
[[noreturn]] void ExitBridge(int status);

// Runs the bridge; gives the process exit status of a run that ends before it serves (help, a
// bad flag, a second instance). A run that serves never returns: it ends the process through
// its one shutdown (signals, the window's quit, a failure of serving, the restart after an
// update). `window` is the desktop window of the executable that has one (null: none), used
// unless the run is headless.
int RunBridge(const std::vector<std::string>& args, const DesktopWindow* window = nullptr);

}  // namespace quorvane::bridge

#pragma once
// The provider tests' world: a private home folder and a bin folder that leads the children's
// search path, where tests put the fake agent programs they need. Set up once, before any
// test, so that the search path (read from PATH at first use) sees it. The tests' program
// detection searches only this world's search path (SearchDirs), so that agents installed on
// the machine stay out of sight.

#include <chrono>
#include <memory>
#include <string>

#include "base/clock.h"
#include "provider/detect/detect.h"
#include "provider/host/host.h"

namespace quorvane::provider::testing {

// The folder of this test run; removed at the end.
const std::string& TestRoot();
// TestRoot()/bin: the first entry of the search path.
std::string BinDir();
// TestRoot()/home: $HOME for the whole run.
std::string HomeDir();

// The test run's PATH: BinDir(), /usr/bin, /bin, and a folder holding only node when node lives
// elsewhere.
std::string SearchDirs();
// A program lookup over SearchDirs() alone (the children's search path adds the machine's
// tool folders, such as /usr/local/bin).
ProgramLookup LookPath();
// A provider host whose detection uses LookPath().
std::shared_ptr<ProviderHost> NewHost(base::ClockPtr clock = base::RealClock());

// Writes an executable script (mode 0755), making its folder; gives its path.
std::string WriteScript(const std::string& path, const std::string& text);
// Writes BinDir()/<name> as a bash script with the given body; gives its path.
std::string InstallFake(const std::string& name, const std::string& body);
// Removes BinDir()/<name>.
void Uninstall(const std::string& name);
// A fresh, empty folder under TestRoot().
std::string FreshDir(const std::string& name);
// The file's content, "" when it cannot be read.
std::string Slurp(const std::string& path);
// How many lines the file holds (0 when missing).
int CountLines(const std::string& path);
// Waits until the standard input pipe of process `pid` is full, at most `limit`: a writer with
// more to write is then blocked on it. False when it did not fill.
bool WaitInputFull(int pid, std::chrono::milliseconds limit);

}  // namespace quorvane::provider::testing

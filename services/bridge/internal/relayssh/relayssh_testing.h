#pragma once
// Helpers of the module's tests: an isolated home folder, and ssh-keygen runs.

#include <string>
#include <vector>

namespace quorvane::relayssh::testutil {

// The test binary's home folder ($HOME, a fresh temporary folder set before any test runs).
const std::string& Home();
// Runs a program (argv) and gives its standard output; a failing run fails the current test.
std::string RunTool(const std::vector<std::string>& argv);
std::string ReadText(const std::string& path);
void WriteText(const std::string& path, const std::string& text, int mode = 0600);

}  // namespace quorvane::relayssh::testutil

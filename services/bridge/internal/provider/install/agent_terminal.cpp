#include "provider/install/agent_terminal.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "platform/dirs.h"
#include "procutil/process.h"
#include "provider/install/catalog.h"
#include "provider/install/texts.h"

namespace quorvane::provider {
namespace {

constexpr const char* kTerminalTitle = "Quorvane CLI";
constexpr const char* kTerminalDefaultCommand = "codex / claude / opencode";
// The scripts the terminal's bash runs. They are fixed texts: the login command reaches them as
// separate arguments ("$@"), never as part of the script. After the agent's command ends the
// window stays open with an interactive shell, so the user can read what it printed and go on.
constexpr const char* kAgentBanner =
    "echo '[Quorvane AI] Portable CLI ready'; echo \"Running: $*\"; echo; \"$@\"; exec bash -i";
constexpr const char* kGeneralBanner =
    "echo '[Quorvane AI] Portable CLI ready (Node.js + npm-global in PATH)'; "
    "echo \"Recommended command: $1\"; echo; exec bash -i";

std::vector<std::string> splitBlanks(std::string_view s) {
  std::vector<std::string> out;
  std::string word;
  for (char c : s) {
    if (c == ' ' || c == '\t') {
      if (!word.empty()) out.push_back(std::move(word));
      word.clear();
    } else {
      word.push_back(c);
    }
  }
  if (!word.empty()) out.push_back(std::move(word));
  return out;
}

std::string toUpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool envSet(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && !base::TrimSpace(v).empty();
}

}  // namespace

std::string sanitizeCmdArg(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '"':
      case '%':
      case '\r':
      case '\n':
        break;
      case '&':
      case '|':
      case '<':
      case '>':
        out.push_back(' ');
        break;
      default:
        out.push_back(c);
    }
  }
  return std::string(base::TrimSpace(out));
}

base::Status OpenProviderTerminal(std::string_view id, std::string_view dir) {
  procutil::RefreshProcessPath();
  const std::string agent = base::ToLowerASCII(base::TrimSpace(id));
  std::string title = kTerminalTitle;
  std::string command = kTerminalDefaultCommand;
  if (!agent.empty()) {
    const InstallSpec* spec = LookupInstallSpec(agent);
    if (spec == nullptr) return base::Failf(texts::kNoAgentTerminal, agent);
    title = "Quorvane CLI - " + toUpperASCII(spec->id);
    command = base::TrimSpace(spec->loginHint).empty() ? spec->id : spec->loginHint;
  }

  std::string folder(base::TrimSpace(dir));
  if (folder.empty() || !base::IsDirectory(folder)) {
    auto home = platform::HomeDir();
    folder = home ? *home : "";
  }
  title = sanitizeCmdArg(title);
  command = sanitizeCmdArg(command);

  if (!envSet("DISPLAY") && !envSet("WAYLAND_DISPLAY")) {
    return base::Fail(texts::kNoDisplay);
  }
  auto terminal = procutil::LookPath("x-terminal-emulator");
  if (!terminal) return base::Fail(terminal.error());
  // The window gets a session of its own, so it outlives a closed controlling terminal of the
  // bridge; setsid waits for it, and the bridge waits for setsid.
  auto setsid = procutil::LookPath("setsid");
  if (!setsid) return base::Fail(setsid.error());

  const std::vector<std::string> words = splitBlanks(command);
  procutil::Command cmd;
  cmd.program = *setsid;
  cmd.args = {"--wait", *terminal, "-T", title, "-e", "bash", "--noprofile", "--norc", "-c"};
  if (!agent.empty() && !words.empty()) {
    cmd.args.push_back(kAgentBanner);
    cmd.args.push_back("bash");
    cmd.args.insert(cmd.args.end(), words.begin(), words.end());
  } else {
    cmd.args.push_back(kGeneralBanner);
    cmd.args.push_back("bash");
    cmd.args.push_back(command);
  }
  cmd.dir = folder;
  cmd.letGo = true;  // the user's window stays open when the bridge ends
  auto started = procutil::Process::Start(std::move(cmd));
  if (!started) return base::Fail(started.error());
  base::Logf("[provider] terminal opened: {} in {}", title, folder);

  // The window is the user's now: it is reaped when it closes, so no zombie stays behind.
  procutil::LetGo(std::move(*started));
  return {};
}

}  // namespace quorvane::provider

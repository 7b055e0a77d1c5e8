#include "provider/install/install_roads.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <system_error>

#include <fmt/format.h>

#include "base/files.h"
#include "base/sources.h"
#include "base/strings.h"
#include "httpx/client.h"
#include "procutil/process.h"
#include "procutil/runtime_dir.h"
#include "provider/install/catalog.h"
#include "provider/install/desktop_install.h"
#include "provider/install/install_lines.h"
#include "provider/install/runtime_install.h"
#include "provider/install/texts.h"

extern char** environ;

namespace quorvane::provider {
namespace {

using texts::kNoCliInstall;
using texts::kNoDesktopInstall;
using texts::kNoNpm;
constexpr const char* kAgyName = "Antigravity CLI (agy)";
// The install script may be large, but not without bound.
constexpr size_t kScriptLimit = 4 << 20;
// What the uninstall retry keeps of its output.
constexpr size_t kRetryOutputLimit = 1 << 20;
// Output read from a process and not yet reported: past this the pipe's reader waits for the
// callback.
constexpr size_t kQueuedOutputLimit = 8 << 20;

std::string joinArgs(const std::vector<std::string>& args) { return base::Join(args, " "); }

base::Result<std::string> lookPathFirst(std::initializer_list<const char*> names) {
  std::optional<base::Error> last;
  for (const char* n : names) {
    auto found = procutil::LookPath(n);
    if (found) return *found;
    last = found.error();
  }
  return base::Fail(*last);
}

// One running road: the choice, its context and where its reports go.
class Road {
 public:
  Road(const InstallRoadDeps& d, base::ContextPtr ctx, const InstallChoice& choice,
       const InstallSpec* spec, const InstallProgressFunc& report)
      : d_(d),
        report_(report),
        ctx_(std::move(ctx)),
        id_(choice.id),
        action_(choice.action),
        useCnMirror_(choice.useCnMirror),
        spec_(spec) {}

  void run() {
    if (id_ == "nodejs") return nodeRoad();
    if (id_ == "git") return gitRoad();
    if (action_ == "install_desktop" && !spec_->desktopFeedUrl.empty()) return feedRoad();
    if (action_ == "install_desktop") return wingetRoad();
    if (action_ == "uninstall") return uninstallRoad();
    if (spec_->installMethod == "script" && id_ == "antigravity") return scriptRoad();
    npmRoad();
  }

 private:
  void send(InstallProgress::Kind kind, const base::Text& text) {
    InstallProgress p;
    p.kind = kind;
    p.text = text;
    report_(p);
  }
  void status(const base::Text& text) { send(InstallProgress::Kind::kStatus, text); }
  void log(const base::Text& text) { send(InstallProgress::Kind::kLog, text); }
  void fail(const base::Text& text) { send(InstallProgress::Kind::kError, text); }
  void failWithFallback(const base::Text& text, bool alwaysOffer) {
    InstallProgress p;
    p.kind = InstallProgress::Kind::kError;
    p.text = text;
    if (alwaysOffer || !spec_->homepage.empty()) p.fallbackUrl = spec_->homepage;
    report_(p);
  }
  ProgressFunc progress() {
    return [this](const base::Text& line) {
      if (!line.message.empty()) log(line);
    };
  }

  void clearCache() {
    if (d_.clearBinaryCache) d_.clearBinaryCache();
  }
  std::vector<ProviderInfo> listInfo() {
    return d_.listAgents ? d_.listAgents() : std::vector<ProviderInfo>{};
  }
  void done(const base::Text& text, const std::vector<ProviderInfo>& infos) {
    InstallProgress p;
    p.kind = InstallProgress::Kind::kDone;
    p.text = text;
    p.providers = infos;
    report_(p);
  }
  bool stillAvailable(const std::vector<ProviderInfo>& infos) const {
    for (const auto& info : infos) {
      if (info.id == id_) return info.available;
    }
    return false;
  }

  // ---- the roads ----

  void nodeRoad() {
    status(texts::kSettingUpNode);
    auto version = InstallManagedNode(ctx_, useCnMirror_, progress());
    if (!version) return fail(base::TextOf(version.error()));
    clearCache();
    done(base::Say(texts::kNodeReady, *version), listInfo());
  }

  void gitRoad() {
    status(texts::kSettingUpGit);
    if (auto st = InstallManagedGit(ctx_, useCnMirror_, progress()); !st) {
      return fail(base::TextOf(st.error()));
    }
    clearCache();
    done(texts::kGitReady, listInfo());
  }

  void feedRoad() {
    status(base::Say(texts::kDesktopFromFeed, id_));
    auto version = InstallDesktopFromFeed(ctx_, spec_->desktopFeedUrl, progress());
    clearCache();
    if (!version) return failWithFallback(base::Say(texts::kDesktopInstallFailed, version.error()), false);
    done(base::Say(texts::kDesktopVersionInstalled, id_, *version), listInfo());
  }

  void wingetRoad() {
    auto winget = lookPathFirst({"winget.exe", "winget"});
    if (!winget) {
      return failWithFallback(
texts::kNoWinget, true);
    }
    name_ = spec_->desktopWingetId;
    const std::vector<std::string> args{"install", "--id", spec_->desktopWingetId, "-e",
                                        "--accept-package-agreements",
                                        "--accept-source-agreements"};
    status(base::Say(texts::kDesktopWithWinget, name_));
    log("$ winget " + joinArgs(args));
    runAndFinish(*winget, args, /*managedPrefix=*/false);
  }

  void uninstallRoad() {
    if (spec_->installMethod != "npm" || spec_->packageName.empty()) {
      return fail(texts::kSystemManaged);
    }
    procutil::RefreshProcessPath();
    auto npm = lookPathFirst({"npm.cmd", "npm"});
    if (!npm) return fail(texts::kNoNpmForUninstall);
    name_ = spec_->packageName;
    const std::vector<std::string> args{"uninstall", "-g", spec_->packageName, "--loglevel=http"};
    status(base::Say(texts::kUninstalling, name_));
    log("$ " + *npm + " " + joinArgs(args));
    runAndFinish(*npm, args, /*managedPrefix=*/true);
  }

  // The vendor's install script is fetched over verified HTTPS into a private file and run from
  // there; a download is never piped into a shell.
  void scriptRoad() {
    const auto& catalog = base::Sources().catalog;
    auto shell = lookPathFirst({"powershell.exe", "pwsh"});
    if (!shell) {
      return fail(base::Say(texts::kNoPowerShell, base::CatalogURL(catalog.antigravityHomepage, "")));
    }
    name_ = kAgyName;
    status(texts::kInstallingAgy);
    auto script = fetchScript(base::CatalogURL(catalog.antigravityInstallScript, "/cli/install.ps1"));
    if (!script) return fail(base::Say(texts::kStartInstallerFailed, script.error()));
    const std::vector<std::string> args{"-NoProfile", "-ExecutionPolicy", "Bypass", "-File",
                                        script->file};
    log("$ " + *shell + " " + joinArgs(args));
    runAndFinish(*shell, args, /*managedPrefix=*/false);
    std::error_code ec;
    std::filesystem::remove_all(script->dir, ec);
  }

  struct Script {
    std::string dir;
    std::string file;
  };
  base::Result<Script> fetchScript(const std::string& url) {
    httpx::ClientRequest req;
    req.url = url;
    req.followRedirects = true;
    auto res = httpx::Fetch(ctx_, req, kScriptLimit);
    if (!res) return base::Fail(res.error());
    if (res->status != 200) return base::Failf("GET {}: HTTP {}", url, res->status);
    if (res->truncated) return base::Failf("GET {}: the script is larger than {} bytes", url, kScriptLimit);
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/qv-agy-install-XXXXXX";
    if (::mkdtemp(dir.data()) == nullptr) {
      return base::Failf("mkdtemp: {}", std::error_code(errno, std::generic_category()).message());
    }
    Script out{dir, dir + "/install.ps1"};
    if (auto st = base::WriteFileAtomic(out.file, res->body, 0600); !st) {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
      return base::Fail(st.error());
    }
    return out;
  }

  void npmRoad() {
    auto cmd = resolveNpmInstallArgs(id_, useCnMirror_);
    if (!cmd && !cmd.error().Is(base::ErrorKind::kNotFound)) return fail(base::TextOf(cmd.error()));
    if (!cmd) {
      status(texts::kNodeFirst);
      {
        // The runtime's lock is held over the set-up and the second look for npm, so that no
        // other installer swaps the runtime in between.
        auto lock = lockRuntimeInstall(ctx_);
        if (!lock) return fail(base::Say(texts::kNodeSetupFailed, lock.error()));
        auto version = InstallManagedNode(ctx_, useCnMirror_, progress(),
                                                    /*lockHeld=*/true);
        if (!version) return fail(base::Say(texts::kNodeSetupFailed, version.error()));
        cmd = resolveNpmInstallArgs(id_, useCnMirror_);
      }
      if (!cmd) return fail(base::TextOf(cmd.error()));
      status(base::Say(texts::kNodeReadyInstalling, cmd->packageName));
    } else if (action_ == "reinstall") {
      cmd->args.push_back("--force");
      status(base::Say(texts::kReinstalling, cmd->packageName));
    } else {
      status(base::Say(texts::kInstalling, cmd->packageName));
    }
    name_ = cmd->packageName;
    log("$ " + cmd->program + " " + joinArgs(cmd->args));
    runAndFinish(cmd->program, cmd->args, /*managedPrefix=*/true);
  }

  // ---- running a process ----

  procutil::Command command(const std::string& program, const std::vector<std::string>& args,
                            const NpmPrefixEnv& env) {
    procutil::Command cmd;
    cmd.program = program;
    cmd.args = args;
    cmd.ctx = ctx_;
    procutil::PrepareProcessTree(&cmd);  // the end of the road ends the whole tree
    cmd.unsetEnv = env.unset;
    cmd.env = env.set;
    cmd.mergeStderr = true;
    return cmd;
  }

  // Runs the process with its merged output reported as "log" lines: one task reads the pipe
  // into a queue and another hands the queue to the callback, which it alone calls while the
  // process runs. Gives the process's outcome, or the start failure (already reported).
  std::optional<base::Status> runStreamed(const std::string& program,
                                          const std::vector<std::string>& args,
                                          const NpmPrefixEnv& env) {
    procutil::Command cmd = command(program, args, env);
    cmd.stdoutMode = procutil::Output::kPipe;
    auto proc = procutil::Process::Start(std::move(cmd));
    if (!proc) {
      fail(base::Say(texts::kStartInstallerFailed, proc.error()));
      return std::nullopt;
    }
    procutil::PipeReader* out = (*proc)->Stdout();
    LineQueue queue(kQueuedOutputLimit);
    std::promise<void> senderDone;
    std::future<void> senderEnded = senderDone.get_future();
    const bool sending = d_.tasks != nullptr && d_.tasks->Go([this, &queue, &senderDone] {
      while (auto line = queue.Pop()) log(*line);
      senderDone.set_value();
    });
    auto readAll = [this, out, &queue, sending] {
      (void)readInstallLines(
          [out](char* buf, size_t len) { return out->Read(buf, len); },
          [this, &queue, sending](std::string_view line) {
            if (sending) {
              queue.Push(std::string(line));
            } else {
              log(std::string(line));  // no task for the callback: report it from here
            }
          });
      queue.Close();
    };
    std::promise<void> readerDone;
    std::future<void> readerEnded = readerDone.get_future();
    const bool onTask = d_.tasks != nullptr && d_.tasks->Go([&readAll, &readerDone] {
      readAll();
      readerDone.set_value();
    });
    if (!onTask) readAll();  // no task to be had: read here until the pipe's end
    base::Status st = (*proc)->Wait();
    if (onTask) readerEnded.wait();
    if (sending) senderEnded.wait();
    out->Close();
    clearCache();
    return st;
  }

  // The last steps of the winget, uninstall, script and npm roads.
  void runAndFinish(const std::string& program, const std::vector<std::string>& args,
                    bool managedPrefix) {
    NpmPrefixEnv env;
    if (managedPrefix) {
      const std::string prefix = procutil::ManagedNpmPrefix();
      (void)base::MakeMissingDirs(prefix, 0755);
      env = npmPrefixEnv(prefix);
    }
    auto st = runStreamed(program, args, env);
    if (!st) return;  // the start failure was reported
    if (!*st) {
      const base::Text text = base::Say(texts::kActionFailed, verb(), st->error());
      if (action_ == "install_desktop") return failWithFallback(text, false);
      return fail(text);
    }
    if (action_ == "uninstall" && stillAvailable(listInfo())) {
      status(base::Say(texts::kGlobalCopyUninstalling, name_));
      log("$ " + program + " " + joinArgs(args) + " (global)");
      retryGlobalUninstall(program, args);
    }
    const auto infos = listInfo();
    base::Text text;
    if (action_ == "install_desktop") {
      text = base::Say(texts::kDesktopInstalled, name_);
    } else if (action_ == "uninstall") {
      text = stillAvailable(infos)
                 ? base::Say(texts::kUninstalledCopyLeft, name_)
                 : base::Say(texts::kUninstalled, name_);
    } else if (action_ == "reinstall") {
      text = base::Say(texts::kReinstalled, name_);
    } else {
      text = base::Say(texts::kInstalled, name_);
    }
    done(text, infos);
  }

  // The same uninstall against npm's own global folder (no prefix of ours); its output is held
  // whole (at most kRetryOutputLimit) and sent after it ends; its outcome is not reported.
  void retryGlobalUninstall(const std::string& program, const std::vector<std::string>& args) {
    procutil::RunResult res = procutil::Run(command(program, args, npmPrefixEnv("")), kRetryOutputLimit);
    for (const std::string& line : base::Split(base::ValidUTF8(res.stdoutText), '\n')) {
      const std::string_view t = base::TrimSpace(line);
      if (!t.empty()) log(std::string(t));
    }
    clearCache();
  }

  const base::TextDef& verb() const {
    if (action_ == "install_desktop") return texts::kVerbDesktopInstall;
    if (action_ == "uninstall") return texts::kVerbUninstall;
    if (action_ == "reinstall") return texts::kVerbReinstall;
    return texts::kVerbInstall;
  }

  const InstallRoadDeps& d_;
  const InstallProgressFunc& report_;
  const base::ContextPtr ctx_;
  const std::string id_;
  const std::string action_;
  const bool useCnMirror_;
  const InstallSpec* const spec_;  // null for "nodejs" and "git"
  std::string name_;               // what the messages name
};

}  // namespace

NpmPrefixEnv npmPrefixEnv(const std::string& prefix) {
  NpmPrefixEnv out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    if (base::EqualFoldASCII(name, "NPM_CONFIG_PREFIX")) out.unset.emplace_back(name);
  }
  if (!prefix.empty()) out.set.emplace_back("NPM_CONFIG_PREFIX", prefix);
  return out;
}

base::Result<NpmInstallCommand> resolveNpmInstallArgs(const std::string& id, bool useCnMirror) {
  procutil::RefreshProcessPath();
  const InstallSpec* spec = LookupInstallSpec(id);
  if (spec == nullptr || spec->installMethod != "npm" || spec->packageName.empty()) {
    return base::Fail(kNoCliInstall, base::ErrorKind::kInvalid);
  }
  auto npm = lookPathFirst({"npm.cmd", "npm"});
  if (!npm) return base::Fail(kNoNpm, base::ErrorKind::kNotFound);
  NpmInstallCommand out;
  out.program = *npm;
  out.args = {"install", "-g", spec->packageName + "@latest", "--no-audit", "--no-fund",
              "--loglevel=http"};
  if (useCnMirror) out.args.push_back("--registry=" + base::Sources().npmRegistryMirror);
  out.packageName = spec->packageName;
  return out;
}

base::Result<const InstallSpec*> CheckInstallChoice(const InstallChoice& choice) {
  if (choice.id == "nodejs" || choice.id == "git") return nullptr;
  const InstallSpec* spec = LookupInstallSpec(choice.id);
  if (choice.action == "install_desktop") {
    if (spec == nullptr || (spec->desktopWingetId.empty() && spec->desktopFeedUrl.empty())) {
      return base::Fail(kNoDesktopInstall, base::ErrorKind::kInvalid);
    }
  } else if (spec == nullptr || (spec->installMethod != "npm" && spec->installMethod != "script")) {
    return base::Fail(kNoCliInstall, base::ErrorKind::kInvalid);
  }
  return spec;
}

void RunInstallRoad(const base::ContextPtr& ctx, const InstallRoadDeps& deps,
                    const InstallChoice& choice, const InstallSpec* spec,
                    const InstallProgressFunc& report) {
  Road road(deps, ctx, choice, spec, report);
  road.run();
}

}  // namespace quorvane::provider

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
  void send(InstallProgress::Kind kind, const std::string& text) {
    InstallProgress p;
    p.kind = kind;
    p.text = text;
    report_(p);
  }
  void status(const std::string& text) { send(InstallProgress::Kind::kStatus, text); }
  void log(const std::string& text) { send(InstallProgress::Kind::kLog, text); }
  void fail(const std::string& text) { send(InstallProgress::Kind::kError, text); }
  void failWithFallback(const std::string& text, bool alwaysOffer) {
    InstallProgress p;
    p.kind = InstallProgress::Kind::kError;
    p.text = text;
    if (alwaysOffer || !spec_->homepage.empty()) p.fallbackUrl = spec_->homepage;
    report_(p);
  }
  ProgressFunc progress() {
    return [this](const std::string& line) {
      if (!line.empty()) log(line);
    };
  }

  void clearCache() {
    if (d_.clearBinaryCache) d_.clearBinaryCache();
  }
  std::vector<ProviderInfo> listInfo() {
    return d_.listAgents ? d_.listAgents() : std::vector<ProviderInfo>{};
  }
  void done(const std::string& text, const std::vector<ProviderInfo>& infos) {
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
    if (!version) return fail(version.error().Message());
    clearCache();
    done(fmt::format(texts::kNodeReady, *version), listInfo());
  }

  void gitRoad() {
    status(texts::kSettingUpGit);
    if (auto st = InstallManagedGit(ctx_, useCnMirror_, progress()); !st) {
      return fail(st.error().Message());
    }
    clearCache();
    done(texts::kGitReady, listInfo());
  }

  void feedRoad() {
    status(fmt::format(texts::kDesktopFromFeed, id_));
    auto version = InstallDesktopFromFeed(ctx_, spec_->desktopFeedUrl, progress());
    clearCache();
    if (!version) return failWithFallback(texts::kDesktopInstallFailed + version.error().Message(), false);
    done(fmt::format(texts::kDesktopVersionInstalled, id_, *version), listInfo());
  }

  void wingetRoad() {
    auto winget = lookPathFirst({"winget.exe", "winget"});
    if (!winget) {
      return failWithFallback(
          texts::kNoWinget,
          true);
    }
    name_ = spec_->desktopWingetId;
    const std::vector<std::string> args{"install", "--id", spec_->desktopWingetId, "-e",
                                        "--accept-package-agreements",
                                        "--accept-source-agreements"};
    status(fmt::format(texts::kDesktopWithWinget, name_));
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
    status(fmt::format(texts::kUninstalling, name_));
    log("$ " + *npm + " " + joinArgs(args));
    runAndFinish(*npm, args, /*managedPrefix=*/true);
  }

  // The vendor's install script is fetched over verified HTTPS into a private file and run from
  // there; a download is never piped into a shell.
  void scriptRoad() {
    const auto& catalog = base::Sources().catalog;
    auto shell = lookPathFirst({"powershell.exe", "pwsh"});
    if (!shell) {
      return fail(fmt::format(texts::kNoPowerShell, base::CatalogURL(catalog.antigravityHomepage, "")));
    }
    name_ = kAgyName;
    status(texts::kInstallingAgy);
    auto script = fetchScript(base::CatalogURL(catalog.antigravityInstallScript, "/cli/install.ps1"));
    if (!script) return fail(texts::kStartInstallerFailed + script.error().Message());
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
    if (!cmd && !cmd.error().Is(base::ErrorKind::kNotFound)) return fail(cmd.error().Message());
    if (!cmd) {
      status(texts::kNodeFirst);
      {
        // The runtime's lock is held over the set-up and the second look for npm, so that no
        // other installer swaps the runtime in between.
        auto lock = lockRuntimeInstall(ctx_);
        if (!lock) return fail(texts::kNodeSetupFailed + lock.error().Message());
        auto version = InstallManagedNode(ctx_, useCnMirror_, progress(),
                                                    /*lockHeld=*/true);
        if (!version) return fail(texts::kNodeSetupFailed + version.error().Message());
        cmd = resolveNpmInstallArgs(id_, useCnMirror_);
      }
      if (!cmd) return fail(cmd.error().Message());
      status(fmt::format(texts::kNodeReadyInstalling, cmd->packageName));
    } else if (action_ == "reinstall") {
      cmd->args.push_back("--force");
      status(fmt::format(texts::kReinstalling, cmd->packageName));
    } else {
      status(fmt::format(texts::kInstalling, cmd->packageName));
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
      fail(texts::kStartInstallerFailed + proc.error().Message());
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
      const std::string text = fmt::format(texts::kActionFailed, verb(), st->error().Message());
      if (action_ == "install_desktop") return failWithFallback(text, false);
      return fail(text);
    }
    if (action_ == "uninstall" && stillAvailable(listInfo())) {
      status(fmt::format(texts::kGlobalCopyUninstalling, name_));
      log("$ " + program + " " + joinArgs(args) + " (global)");
      retryGlobalUninstall(program, args);
    }
    const auto infos = listInfo();
    std::string text;
    if (action_ == "install_desktop") {
      text = fmt::format(texts::kDesktopInstalled, name_);
    } else if (action_ == "uninstall") {
      text = stillAvailable(infos)
                 ? fmt::format(texts::kUninstalledCopyLeft,
                               name_)
                 : fmt::format(texts::kUninstalled, name_);
    } else if (action_ == "reinstall") {
      text = fmt::format(texts::kReinstalled, name_);
    } else {
      text = fmt::format(texts::kInstalled, name_);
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

  std::string verb() const {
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

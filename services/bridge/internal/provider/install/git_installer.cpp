// The managed Git: winget where the system has it, else the configured portable archive into
// "<R>/git".

#include <fmt/core.h>

#include "base/files.h"
#include "base/sources.h"
#include "base/strings.h"
#include "procutil/runtime_dir.h"
#include "provider/install/archive.h"
#include "provider/install/runtime_install.h"
#include "provider/install/runtime_steps.h"
#include "provider/install/texts.h"

namespace quorvane::provider {
namespace {

constexpr const char* kGitVersion = "2.47.1";
// Shown where the download fails: the official Git site, for a manual install.
constexpr const char* kGitSiteHost = "git-scm.com";

base::Error contextError(const base::ContextPtr& ctx) {
  auto err = ctx->Err();
  return err ? *err : base::Error::Canceled();
}

base::Error downloadFailure(const base::Error& cause) {
  return base::Wrapf(cause, texts::kMinGitDownloadFailed, kGitSiteHost, cause);
}

}  // namespace

base::Status InstallManagedGit(const base::ContextPtr& ctxIn, bool useCnMirror,
                               const ProgressFunc& progressIn) {
  const base::ContextPtr ctx = ctxIn ? ctxIn : base::Context::Background();
  const ProgressFunc progress = progressIn ? progressIn : [](const base::Text&) {};
  auto winget = procutil::LookPath("winget.exe");
  if (!winget) winget = procutil::LookPath("winget");
  if (winget) {
    progress(texts::kGitWithWinget);
    procutil::Command cmd;
    cmd.program = *winget;
    cmd.args = {"install", "--id", "Git.Git", "-e", "--silent", "--accept-package-agreements",
                "--accept-source-agreements"};
    cmd.ctx = ctx;
    procutil::PrepareProcessTree(&cmd);
    base::Status ran = streamExecLines(std::move(cmd), [&](std::string_view line) {
      progress(std::string(line));
    });
    if (ctx->Done()) return base::Fail(contextError(ctx));
    if (ran) {
      procutil::NotifyRuntimeChanged();  // a freshly installed Git's folder joins the search path
      auto git = procutil::LookPath("git.exe");
      if (!git) git = procutil::LookPath("git");
      if (git) {
        progress(base::Say(texts::kGitInstalled, *git));
        return base::Ok();
      }
    }
    progress(texts::kWingetToMinGit);
  }
  return installPortableMinGit(ctx, useCnMirror, progress);
}

base::Status installPortableMinGit(const base::ContextPtr& ctxIn, bool useCnMirror,
                                   const ProgressFunc& progressIn) {
  const base::ContextPtr ctx = ctxIn ? ctxIn : base::Context::Background();
  const ProgressFunc progress = progressIn ? progressIn : [](const base::Text&) {};
  auto root = procutil::SetRuntimeDir(procutil::GetRuntimeDir());
  if (!root) return base::Fail(root.error());
  const std::string R = *root;

  // No relocatable Git is published for this system: the archive is a setting, without a
  // built-in value.
  const base::SourcesTable& src = base::Sources();
  const std::string file = src.gitPortableFile;
  const std::string pinned = src.gitPortableSha256;
  if (file.empty()) {
    return base::Fail(downloadFailure(
        base::Error(texts::kNoPortableGit)));
  }
  if (file.find('/') != std::string::npos || file == "." || file == "..") {
    // A file name only: it also names the download in "<R>/.tmp".
    return base::Fail(downloadFailure(
        base::Error(base::Say(texts::kBadPortableGitName, file))));
  }
  if (pinned.empty()) {
    return base::Fail(downloadFailure(
        base::Error(texts::kNoPortableGitHash)));
  }

  auto lock = lockRuntimeInstall(ctx);
  if (!lock) return base::Fail(lock.error());
  (void)base::MakeMissingDirs(R + "/.tmp", 0755);  // a failure shows at the download
  const std::string part = R + "/.tmp/" + file + ".part";
  const std::string staging = R + "/git.staging";
  const std::string final = R + "/git";
  CleanupOnExit cleanup({part, staging});

  const std::string mirrorURL =
      fmt::format("{}/mirrors/git-for-windows/v{}.windows.1/{}", src.gitMirror, kGitVersion, file);
  const std::string releaseURL = fmt::format(
      "{}/git-for-windows/git/releases/download/v{}.windows.1/{}", src.gitReleases, kGitVersion, file);
  const std::vector<std::string> urls = useCnMirror ? std::vector<std::string>{mirrorURL, releaseURL}
                                                    : std::vector<std::string>{releaseURL, mirrorURL};
  std::string digest;
  base::Error lastErr("no source tried");
  for (const std::string& url : urls) {
    progress(base::Say(texts::kDownloadingMinGit, file));
    auto got = downloadWithProgress(ctx, url, part, progress);
    if (got) {
      digest = *got;
      break;
    }
    lastErr = got.error();
    if (ctx->Done()) return base::Fail(contextError(ctx));
    progress(texts::kDownloadFallback);
  }
  if (digest.empty()) return base::Fail(downloadFailure(lastErr));
  if (!base::EqualFoldASCII(digest, base::TrimSpace(pinned))) {
    return base::Fail(texts::kPackageHashFailed);
  }

  progress(base::Say(texts::kUnpackingMinGit, final));
  removeTree(staging);
  if (auto st = extractZipStripTop(part, staging, false); !st) return base::Fail(st.error());

  auto version = probeProgram(ctx, staging + "/bin/git", "--version");
  if (!version) {
    return base::Fail(base::Wrapf(version.error(), texts::kMinGitCannotRun, version.error()));
  }
  if (auto st = swapIntoPlace(staging, final, R + "/git.old"); !st) return base::Fail(st.error());
  procutil::NotifyRuntimeChanged();  // puts "<R>/git/bin" on the search path
  progress(base::Say(texts::kBundledGitReady, *version));
  return base::Ok();
}

}  // namespace quorvane::provider

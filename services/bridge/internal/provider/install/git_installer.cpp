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
  return base::Wrapf(cause, "下载便携版 MinGit 失败（可前往 {} 手动安装）: {}", kGitSiteHost,
                     cause.Message());
}

}  // namespace

base::Status InstallManagedGit(const base::ContextPtr& ctxIn, bool useCnMirror,
                               const ProgressFunc& progressIn) {
  const base::ContextPtr ctx = ctxIn ? ctxIn : base::Context::Background();
  const ProgressFunc progress = progressIn ? progressIn : [](const std::string&) {};
  auto winget = procutil::LookPath("winget.exe");
  if (!winget) winget = procutil::LookPath("winget");
  if (winget) {
    progress("检测到 winget，正在静默安装官方 Git for Windows...");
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
        progress("Git 安装完成：" + *git);
        return base::Ok();
      }
    }
    progress("winget 安装未完成，自动切换官方便携 MinGit 免安装模式...");
  }
  return installPortableMinGit(ctx, useCnMirror, progress);
}

base::Status installPortableMinGit(const base::ContextPtr& ctxIn, bool useCnMirror,
                                   const ProgressFunc& progressIn) {
  const base::ContextPtr ctx = ctxIn ? ctxIn : base::Context::Background();
  const ProgressFunc progress = progressIn ? progressIn : [](const std::string&) {};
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
        base::Error("未配置便携 Git 安装包 (sources.json gitPortableFile)")));
  }
  if (file.find('/') != std::string::npos || file == "." || file == "..") {
    // A file name only: it also names the download in "<R>/.tmp".
    return base::Fail(downloadFailure(
        base::Error("便携 Git 安装包文件名无效 (sources.json gitPortableFile): " + file)));
  }
  if (pinned.empty()) {
    return base::Fail(downloadFailure(
        base::Error("未配置便携 Git 安装包的 SHA-256 (sources.json gitPortableSha256)")));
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
    progress("正在下载官方便携版 MinGit：" + file);
    auto got = downloadWithProgress(ctx, url, part, progress);
    if (got) {
      digest = *got;
      break;
    }
    lastErr = got.error();
    if (ctx->Done()) return base::Fail(contextError(ctx));
    progress("当前下载源不可达，切换备用源...");
  }
  if (digest.empty()) return base::Fail(downloadFailure(lastErr));
  if (!base::EqualFoldASCII(digest, base::TrimSpace(pinned))) {
    return base::Fail("安装包 SHA-256 校验未通过（可能下载不完整或被劫持），已自动清理，请重试");
  }

  progress("正在解压 MinGit 至 " + final);
  removeTree(staging);
  if (auto st = extractZipStripTop(part, staging, false); !st) return base::Fail(st.error());

  auto version = probeProgram(ctx, staging + "/bin/git", "--version");
  if (!version) {
    return base::Fail(base::Wrapf(version.error(), "MinGit 已解压但无法执行，请检查安全软件拦截: {}",
                                  version.error().Message()));
  }
  if (auto st = swapIntoPlace(staging, final, R + "/git.old"); !st) return base::Fail(st.error());
  procutil::NotifyRuntimeChanged();  // puts "<R>/git/bin" on the search path
  progress("内置便携 Git 已就绪：" + *version);
  return base::Ok();
}

}  // namespace quorvane::provider

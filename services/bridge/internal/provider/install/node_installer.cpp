// The managed Node.js: release index, checksum list and the install into "<R>/node".

#include <sys/utsname.h>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/sources.h"
#include "base/strings.h"
#include "base/timing.h"
#include "httpx/client.h"
#include "procutil/runtime_dir.h"
#include "provider/install/archive.h"
#include "provider/install/runtime_install.h"
#include "provider/install/runtime_steps.h"
#include "provider/install/texts.h"

namespace quorvane::provider {
namespace {

constexpr size_t kMaxIndex = 8 << 20;       // the release index (a few hundred KiB today)
constexpr size_t kMaxChecksums = 256 << 10;  // one release's SHASUMS256.txt

std::string officialBase() { return base::Sources().nodeDist + "/dist"; }
std::string mirrorBase() { return base::Sources().nodeMirror + "/mirrors/node"; }

// The running system and processor as the platform table names them.
std::pair<std::string, std::string> runningPlatform() {
  struct utsname u {};
  if (::uname(&u) != 0) return {"linux", "amd64"};
  std::string sys = base::ToLowerASCII(u.sysname);
  std::string arch = u.machine;
  if (arch == "x86_64") arch = "amd64";
  if (arch == "aarch64") arch = "arm64";
  return {sys, arch};
}

httpx::ClientRequest getRequest(const std::string& url) {
  httpx::ClientRequest req;
  req.url = url;
  req.timeout = base::Timing().nodeIndexTimeout;
  req.followRedirects = true;
  return req;
}

// The digest of `file` in a release's checksum list: an error when the list could not be had,
// "" when it has no line for the file.
base::Result<std::string> fetchChecksumList(const base::ContextPtr& ctx, const std::string& base,
                                            const std::string& version, const std::string& file) {
  std::string url = fmt::format("{}/{}/SHASUMS256.txt", base, version);
  auto res = httpx::Fetch(ctx, getRequest(url), kMaxChecksums);
  if (!res) return base::Fail(res.error());
  if (res->status != 200) return base::Failf("GET {}: HTTP {}", url, res->status);
  for (const std::string& line : base::Split(res->body, '\n')) {
    std::vector<std::string> fields;
    std::string_view rest = line;
    while (true) {
      size_t b = rest.find_first_not_of(" \t\r\v\f");
      if (b == std::string_view::npos) break;
      rest.remove_prefix(b);
      size_t e = rest.find_first_of(" \t\r\v\f");
      fields.emplace_back(rest.substr(0, e));
      if (e == std::string_view::npos) break;
      rest.remove_prefix(e);
    }
    if (fields.size() >= 2 && fields[1] == file) return base::ToLowerASCII(fields[0]);
  }
  return std::string();
}

// The digest the archive must have. The official list decides also for a mirror download (what
// a mirror says of its own file proves nothing); the mirror's list only stands in when the
// official one cannot be fetched at all.
std::string expectedDigest(const base::ContextPtr& ctx, const std::string& chosen,
                           const std::string& version, const std::string& file) {
  const std::string official = officialBase();
  auto got = fetchChecksumList(ctx, official, version, file);
  if (got) return *got;
  if (chosen == official || ctx->Done()) return "";
  base::Logf("[provider] official Node.js checksum list unreachable ({}); using the mirror's list",
             got.error().Message());
  return fetchChecksumList(ctx, chosen, version, file).value_or("");
}

base::Error contextError(const base::ContextPtr& ctx) {
  auto err = ctx->Err();
  return err ? *err : base::Error::Canceled();
}

}  // namespace

base::Result<NodeArchiveSpec> nodeArchiveSpec(const std::string& system, const std::string& arch) {
  std::string cpu = arch == "amd64" ? "x64" : arch;
  if (cpu != "x64" && cpu != "arm64") {
    return base::Failf(texts::kNodeArchUnsupported, system, arch,
                       base::Sources().nodeDist);
  }
  if (system == "windows") return NodeArchiveSpec{"win-" + cpu, "zip"};
  if (system == "linux") return NodeArchiveSpec{"linux-" + cpu, "tar.gz"};
  if (system == "darwin") return NodeArchiveSpec{"darwin-" + cpu, "tar.gz"};
  return base::Failf(texts::kNodeSystemUnsupported, system);
}

base::Result<std::string> fetchLatestNodeLTS(const base::ContextPtr& ctx, const std::string& base) {
  auto res = httpx::Fetch(ctx, getRequest(base + "/index.json"), kMaxIndex);
  if (!res) return base::Fail(res.error());
  if (res->status != 200) return base::Failf("HTTP {}", res->status);
  auto doc = base::ParseJson(res->body);
  if (!doc) return base::Fail(doc.error());
  if (!doc->is_array()) return base::Fail("index.json: not an array of releases");
  std::string anyLTS;
  for (const auto& rel : *doc) {
    if (!rel.is_object()) continue;
    auto version = rel.find("version");
    auto lts = rel.find("lts");
    if (version == rel.end() || !version->is_string()) continue;
    if (lts == rel.end() || !lts->is_string() || lts->template get<std::string>().empty()) continue;
    const std::string v = version->template get<std::string>();
    if (base::StartsWith(v, "v22.")) return v;
    if (anyLTS.empty()) anyLTS = v;
  }
  if (!anyLTS.empty()) return anyLTS;
  return base::Fail("no LTS version found");
}

std::string fetchExpectedSHA256(const base::ContextPtr& ctx, const std::string& base,
                                const std::string& version, const std::string& file) {
  return fetchChecksumList(ctx, base, version, file).value_or("");
}

base::Result<std::string> InstallManagedNode(const base::ContextPtr& ctxIn, bool useCnMirror,
                                             const ProgressFunc& progress, bool lockHeld) {
  const base::ContextPtr ctx = ctxIn ? ctxIn : base::Context::Background();
  auto send = [&](const base::Text& line) {
    if (progress) progress(line);
  };
  auto [system, arch] = runningPlatform();
  auto spec = nodeArchiveSpec(system, arch);
  if (!spec) return base::Fail(spec.error());

  auto root = procutil::SetRuntimeDir(procutil::GetRuntimeDir());
  if (!root) {
    return base::Fail(base::Wrapf(root.error(), texts::kInstallDirNotWritable,
                                  root.error()));
  }
  const std::string R = *root;
  std::unique_ptr<RuntimeInstallLock> lock;
  if (!lockHeld) {
    auto l = lockRuntimeInstall(ctx);
    if (!l) return base::Fail(l.error());
    lock = std::move(*l);
  }
  (void)base::MakeMissingDirs(R + "/.tmp", 0755);  // a failure shows at the download

  const std::string official = officialBase();
  const std::string mirror = mirrorBase();
  const std::vector<std::string> bases =
      useCnMirror ? std::vector<std::string>{mirror, official} : std::vector<std::string>{official, mirror};
  std::string chosen, version;
  base::Error lastErr("no source tried");
  for (const std::string& b : bases) {
    send(base::Say(texts::kNodeLookingUp, b));
    auto v = fetchLatestNodeLTS(ctx, b);
    if (v && !v->empty()) {
      chosen = b;
      version = *v;
      break;
    }
    if (!v) lastErr = v.error();
    if (ctx->Done()) return base::Fail(contextError(ctx));
    send(texts::kSourceFallback);
  }
  if (chosen.empty()) {
    return base::Fail(base::Wrapf(
        lastErr, texts::kNodeListFailed,
        hostOf(base::Sources().nodeDist), lastErr));
  }

  const std::string file = fmt::format("node-{}-{}.{}", version, spec->platform, spec->archiveType);
  const std::string part = R + "/.tmp/" + file + ".part";
  const std::string staging = R + "/node.staging";
  const std::string final = R + "/node";
  CleanupOnExit cleanup({part, staging});

  const std::string expected = expectedDigest(ctx, chosen, version, file);
  send(base::Say(texts::kDownloadingPackage, file));
  auto digest = downloadWithProgress(ctx, fmt::format("{}/{}/{}", chosen, version, file), part, progress);
  if (!digest) return base::Fail(digest.error());
  if (expected.empty() || !base::EqualFoldASCII(expected, *digest)) {
    return base::Fail(texts::kPackageHashFailed);
  }

  send(base::Say(texts::kUnpackingTo, R));
  removeTree(staging);
  const bool zip = spec->archiveType == "zip";
  base::Status unpacked =
      zip ? extractZipStripTop(part, staging, true) : extractTarGzStripTop(part, staging);
  if (!unpacked) return base::Fail(unpacked.error());

  const std::string exe = staging + (zip ? "/node.exe" : "/bin/node");
  auto installed = probeProgram(ctx, exe, "-v");
  if (!installed) {
    return base::Fail(base::Wrapf(installed.error(),
                                  texts::kNodeCannotRun,
                                  exe, installed.error()));
  }

  if (auto st = swapIntoPlace(staging, final, R + "/node.old"); !st) {
    return base::Fail(base::Wrapf(st.error(), texts::kNodeActivateFailed,
                                  st.error()));
  }
  (void)base::MakeMissingDirs(procutil::ManagedNpmPrefix(), 0755);
  procutil::NotifyRuntimeChanged();
  send(base::Say(texts::kBundledNodeReady, *installed, final));
  return *installed;
}

}  // namespace quorvane::provider

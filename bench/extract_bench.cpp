// Unpacking the managed runtimes' archives beside the system's own tools, in the same run:
//   - a tar.xz made with GNU tar (-cJf) unpacked by extractTarGzStripTop beside `tar -xJf`;
//   - a zip made with Info-ZIP (zip -qr) unpacked by extractZipStripTop beside `unzip -q`.
// The tree: 2,000 files and about 100 MB below one top folder (one 30 MB file, the rest mixed
// from 200 bytes to 4 MB, text-like and binary-like), written once into extract_tree/ beside the
// program and reused while its stamp matches. The archives are made afresh in every run, the xz
// stream with preset 3 on one thread (XZ_OPT). Each side unpacks into a fresh folder; the best
// of three runs counts. Goal: ours >= 0.9x of the tool's throughput, each.

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "base/error.h"
#include "procutil/process.h"
#include "provider/install/archive.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kFiles = 2000;
constexpr int64_t kLargeFile = 30 << 20;
constexpr int64_t kTreeBytes = 100 << 20;
constexpr int kRuns = 3;
constexpr const char* kStamp = "extract-tree v3 2000 files 100 MB seed 7";

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Text-like content (words and line breaks) or binary-like (recurring byte sequences with
// random bytes between, as in programs and libraries); xz packs both to a fraction.
std::string fileContent(std::mt19937_64& rng, int64_t size, bool text) {
  static const std::vector<std::string> words = {
      "function", "return", "const", "module", "exports", "require", "buffer", "stream",
      "the",      "of",     "value", "error",  "index",   "length",  "object", "string",
      "=>",       "{",      "}",     "(",      ")",       ";",       "if",     "else"};
  std::string out;
  out.reserve(static_cast<size_t>(size));
  if (text) {
    while (static_cast<int64_t>(out.size()) < size) {
      out += words[rng() % words.size()];
      out += (rng() % 9 == 0) ? '\n' : ' ';
    }
  } else {
    // A fixed table of 16-byte "instructions", drawn with a skew, with random bytes between.
    static const std::vector<std::string> codes = [] {
      std::mt19937_64 g(11);
      std::vector<std::string> t(512);
      for (auto& c : t) {
        for (int i = 0; i < 16; ++i) c += static_cast<char>(g() & 0xff);
      }
      return t;
    }();
    while (static_cast<int64_t>(out.size()) < size) {
      const uint64_t r = rng();
      if (r % 5 == 0) {
        for (int i = 0; i < 8; ++i) out += static_cast<char>((r >> (i * 8)) & 0xff);
      } else {
        const uint64_t a = (r >> 8) % codes.size();
        out += codes[(a * ((r >> 20) % codes.size())) % codes.size()];
      }
    }
  }
  out.resize(static_cast<size_t>(size));
  return out;
}

// The tree below <root>/top, written unless the stamp says it is there.
bool ensureTree(const std::string& root) {
  const std::string stampPath = root + "/.stamp";
  {
    std::ifstream in(stampPath);
    std::string have;
    std::getline(in, have);
    if (have == kStamp) return true;
  }
  const auto start = Clock::now();
  std::error_code ec;
  fs::remove_all(root, ec);
  fs::create_directories(root + "/top", ec);
  std::mt19937_64 rng(7);

  // Sizes: one large file; the rest log-uniform between 200 bytes and 4 MB, scaled so that the
  // tree comes to kTreeBytes.
  std::vector<double> raw;
  std::lognormal_distribution<double> dist(9.0, 1.8);
  for (int i = 1; i < kFiles; ++i) raw.push_back(std::clamp(dist(rng), 200.0, 4e6));
  double sum = 0;
  for (double r : raw) sum += r;
  const double scale = static_cast<double>(kTreeBytes - kLargeFile) / sum;

  std::vector<std::string> dirs = {"top"};
  for (int i = 0; i < 120; ++i) {
    const std::string& parent = dirs[rng() % dirs.size()];
    if (std::count(parent.begin(), parent.end(), '/') >= 4) continue;
    dirs.push_back(fmt::format("{}/d{:03}", parent, i));
    fs::create_directories(root + "/" + dirs.back(), ec);
  }
  auto write = [&](const std::string& rel, int64_t size, bool text, mode_t mode) {
    const std::string path = root + "/" + rel;
    fs::create_directories(fs::path(path).parent_path(), ec);
    std::ofstream(path, std::ios::binary) << fileContent(rng, size, text);
    ::chmod(path.c_str(), mode);
  };
  write("top/bin/node", kLargeFile, false, 0755);
  for (int i = 1; i < kFiles; ++i) {
    const std::string& dir = dirs[rng() % dirs.size()];
    const int64_t size = std::max<int64_t>(1, static_cast<int64_t>(raw[i - 1] * scale));
    write(fmt::format("{}/f{:04}.{}", dir, i, i % 3 == 0 ? "bin" : "js"), size, i % 3 != 0,
          i % 10 == 0 ? 0755 : 0644);
  }
  std::ofstream(stampPath) << kStamp << "\n";
  std::printf("tree written in %.1f s\n", secondsSince(start));
  return true;
}

// Files and bytes below `dir`.
std::pair<int, int64_t> countTree(const std::string& dir) {
  int files = 0;
  int64_t bytes = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) {
      ++files;
      bytes += static_cast<int64_t>(e.file_size());
    }
  }
  return {files, bytes};
}

bool run(const std::string& program, std::vector<std::string> args, const std::string& dir = "",
         std::vector<std::pair<std::string, std::string>> env = {}) {
  quorvane::procutil::Command cmd;
  cmd.program = program;
  cmd.args = std::move(args);
  cmd.dir = dir;
  cmd.env = std::move(env);
  const auto r = quorvane::procutil::Run(cmd);
  if (!r.status) {
    std::printf("%s failed: %s %s\n", program.c_str(), r.status.error().Message().c_str(),
                r.stderrText.c_str());
    return false;
  }
  return true;
}

// The best of kRuns: `unpack` into a fresh `out` each time (the removal is not timed). Gives
// -1 on a failure.
double bestOf(const std::string& out, const std::function<bool()>& unpack, int64_t wantBytes) {
  double best = -1;
  for (int i = 0; i < kRuns; ++i) {
    std::error_code ec;
    fs::remove_all(out, ec);
    fs::create_directories(out, ec);
    const auto start = Clock::now();
    if (!unpack()) return -1;
    const double t = secondsSince(start);
    const auto [files, bytes] = countTree(out);
    if (files != kFiles || bytes != wantBytes) {
      std::printf("%s: %d files, %lld bytes (want %d, %lld)\n", out.c_str(), files,
                  static_cast<long long>(bytes), kFiles, static_cast<long long>(wantBytes));
      return -1;
    }
    if (best < 0 || t < best) best = t;
  }
  std::error_code ec;
  fs::remove_all(out, ec);
  return best;
}

void printPair(const char* what, int64_t bytes, double ours, double theirs, const char* tool) {
  const double mb = static_cast<double>(bytes) / (1 << 20);
  std::printf("%s\n", what);
  std::printf("  %-32s %8.3f s %9.1f MB/s\n", "ours", ours, mb / ours);
  std::printf("  %-32s %8.3f s %9.1f MB/s\n", tool, theirs, mb / theirs);
  std::printf("  %-32s %8.2f     (goal >= 0.90)\n\n", "ratio (ours/theirs)", theirs / ours);
}

}  // namespace

int main() {
  const std::string base = QV_BENCH_BINARY_DIR;
  const std::string treeRoot = base + "/extract_tree";
  const std::string work = base + "/extract_work";
  if (!ensureTree(treeRoot)) return 1;
  const auto [files, bytes] = countTree(treeRoot + "/top");
  if (files != kFiles) {
    std::printf("tree has %d files, want %d\n", files, kFiles);
    return 1;
  }
  std::error_code ec;
  fs::remove_all(work, ec);
  fs::create_directories(work, ec);

  const std::string txz = work + "/tree.tar.xz";
  const std::string zip = work + "/tree.zip";
  auto start = Clock::now();
  // Preset 3 packs in a fraction of the default's time; one thread gives one xz block, so that
  // neither side can unpack in parallel.
  if (!run("tar", {"-C", treeRoot, "-cJf", txz, "top"}, "", {{"XZ_OPT", "-3 -T1"}})) return 1;
  const double packXz = secondsSince(start);
  start = Clock::now();
  if (!run("zip", {"-qr", zip, "top"}, treeRoot)) return 1;
  const double packZip = secondsSince(start);
  std::printf("tree: %d files, %.1f MB; tar.xz %.1f MB (%.1f s), zip %.1f MB (%.1f s)\n\n", files,
              static_cast<double>(bytes) / (1 << 20),
              static_cast<double>(fs::file_size(txz)) / (1 << 20), packXz,
              static_cast<double>(fs::file_size(zip)) / (1 << 20), packZip);

  const std::string out = work + "/out";
  const double oursXz = bestOf(out, [&] {
    auto s = quorvane::provider::extractTarGzStripTop(txz, out);
    if (!s) std::printf("extractTarGzStripTop: %s\n", s.error().Message().c_str());
    return s.has_value();
  }, bytes);
  const double tarXz = bestOf(out, [&] { return run("tar", {"-xJf", txz, "-C", out}); }, bytes);
  const double oursZip = bestOf(out, [&] {
    auto s = quorvane::provider::extractZipStripTop(zip, out, true);
    if (!s) std::printf("extractZipStripTop: %s\n", s.error().Message().c_str());
    return s.has_value();
  }, bytes);
  const double unzipped = bestOf(out, [&] { return run("unzip", {"-q", zip, "-d", out}); }, bytes);
  if (oursXz < 0 || tarXz < 0 || oursZip < 0 || unzipped < 0) return 1;

  printPair("tar.xz, best of 3", bytes, oursXz, tarXz, "tar -xJf");
  printPair("zip, best of 3", bytes, oursZip, unzipped, "unzip -q");
  fs::remove_all(work, ec);
  return 0;
}

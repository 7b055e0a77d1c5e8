#include "discovery/device_lookup.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <optional>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "base/context.h"
#include "base/files.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "base/timing.h"
#include "platform/arp_table.h"
#include "platform/dirs.h"
#include "platform/netif.h"
#include "procutil/process.h"

namespace quorvane::discovery {
namespace {

// What adb prints for a handful of devices is a few hundred bytes.
constexpr size_t kMaxADBOutput = size_t{1} << 20;

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The words of a line, split at runs of white space.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isSpace(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !isSpace(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

std::string_view stripParens(std::string_view w) {
  while (!w.empty() && (w.front() == '(' || w.front() == ')')) w.remove_prefix(1);
  while (!w.empty() && (w.back() == '(' || w.back() == ')')) w.remove_suffix(1);
  return w;
}

const RE2& macPattern() {
  static const RE2 re("(?i)((?:[0-9a-f]{2}[:-]){5}[0-9a-f]{2})");
  return re;
}

// The program at `path` when it is an executable file.
std::optional<std::string> executableAt(const std::string& path) {
  auto found = procutil::LookPath(path);
  if (!found) return std::nullopt;
  return *found;
}

std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// The adb server that this process's look-ups started.
base::Mutex gOwnServerMu;
// the adb that started it; "" when the bridge started none
std::string gOwnServerBinary GUARDED_BY(gOwnServerMu);

// Runs `<adb> <args>` under the look-up time limit.
procutil::RunResult runADB(const std::string& adb, std::vector<std::string> args,
                           const std::vector<std::pair<std::string, std::string>>& env) {
  auto [ctx, cancel] = base::Context::WithTimeout(
      base::Context::Background(),
      std::chrono::duration_cast<base::Duration>(base::Timing().lookupTimeout));
  procutil::Command cmd;
  cmd.program = adb;
  cmd.args = std::move(args);
  cmd.env = env;
  cmd.ctx = ctx;
  procutil::PrepareProcessTree(&cmd);
  procutil::RunResult r = procutil::Run(std::move(cmd), kMaxADBOutput);
  cancel();
  return r;
}

}  // namespace

base::Json ADBDevice::ToJson() const {
  base::Json out = base::Json::object();
  out["serial"] = Serial;
  out["state"] = State;
  if (!Product.empty()) out["product"] = Product;
  if (!Model.empty()) out["model"] = Model;
  if (!Device.empty()) out["device"] = Device;
  if (!TransportID.empty()) out["transportId"] = TransportID;
  return out;
}

// ---- ARP ----

std::string arpLookupAddress(std::string_view address) {
  std::string addr(base::TrimSpace(address));
  if (addr.find(':') != std::string::npos) {
    // The table holds IPv4 neighbours only; a dual-stack listener reports an IPv4 peer in its
    // mapped form.
    auto ip = platform::ParseIP(addr);
    if (!ip || !ip->IsV4()) return "";
    addr = platform::CanonicalIP(*ip);
  }
  if (addr.empty() || addr == "127.0.0.1") return "";
  return addr;
}

std::string macFromARPTable(std::string_view table, std::string_view address) {
  if (address.empty()) return "";
  for (const auto& line : base::Split(table, '\n')) {
    if (line.find(address) == std::string::npos) continue;
    bool named = false;
    for (std::string_view w : words(line)) {
      if (stripParens(w) == address) {
        named = true;
        break;
      }
    }
    if (!named) continue;
    std::string mac;
    if (!RE2::PartialMatch(line, macPattern(), &mac)) continue;
    for (char& c : mac) {
      if (c == '-') c = ':';
      if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    }
    if (mac == "FF:FF:FF:FF:FF:FF" || mac == "00:00:00:00:00:00") continue;
    return mac;
  }
  return "";
}

std::string lookupMACByIPIn(const std::string& address, const std::string& tablePath) {
  const std::string addr = arpLookupAddress(address);
  if (addr.empty()) return "";
  auto table = platform::ReadARPTable(tablePath);
  if (!table) return "";
  return macFromARPTable(*table, addr);
}

std::string LookupMACByIP(const std::string& address) {
  return lookupMACByIPIn(address, platform::kARPTablePath);
}

// ---- ADB ----

std::string findADBBinaryIn(const ADBSearch& where) {
  // Relative entries would resolve against the working folder: never searched.
  for (const auto& dir : base::Split(where.searchPath, ':')) {
    if (dir.empty() || dir.front() != '/') continue;
    if (auto p = executableAt(base::JoinPath(dir, "adb"))) return *p;
  }
  for (const std::string* sdk : {&where.androidHome, &where.sdkRoot}) {
    if (sdk->empty() || sdk->front() != '/') continue;
    if (auto p = executableAt(base::JoinPath(*sdk, "platform-tools/adb"))) return *p;
  }
  if (!where.home.empty() && where.home.front() == '/') {
    if (auto p = executableAt(base::JoinPath(where.home, "Android/Sdk/platform-tools/adb"))) {
      return *p;
    }
  }
  return "";
}

std::string findADBBinary() {
  ADBSearch where;
  where.searchPath = procutil::SearchPath();
  where.androidHome = envValue("ANDROID_HOME");
  where.sdkRoot = envValue("ANDROID_SDK_ROOT");
  if (auto home = platform::HomeDir()) where.home = *home;
  return findADBBinaryIn(where);
}

std::vector<ADBDevice> parseADBDevices(std::string_view output) {
  std::vector<ADBDevice> out;
  for (const auto& raw : base::Split(output, '\n')) {
    std::string_view line = base::TrimSpace(raw);
    // The header, and the server's notices ("* daemon not running; starting now ...").
    if (line.empty() || base::StartsWith(line, "List of devices") || line.front() == '*') continue;
    const auto w = words(line);
    if (w.size() < 2) continue;
    ADBDevice d;
    d.Serial = std::string(w[0]);
    d.State = std::string(w[1]);
    for (size_t i = 2; i < w.size(); ++i) {
      const size_t colon = w[i].find(':');
      if (colon == std::string_view::npos) continue;
      const std::string_view name = w[i].substr(0, colon);
      const std::string value(w[i].substr(colon + 1));
      if (name == "model") {
        d.Model = value;
      } else if (name == "device") {
        d.Device = value;
      } else if (name == "product") {
        d.Product = value;
      } else if (name == "transport_id") {
        d.TransportID = value;
      }
    }
    out.push_back(std::move(d));
  }
  return out;
}

std::vector<ADBDevice> listADBDevicesWith(
    const std::string& adb, const std::vector<std::pair<std::string, std::string>>& env) {
  if (adb.empty()) return {};
  procutil::RunResult r = runADB(adb, {"devices", "-l"}, env);
  if (!r.status) return {};
  return parseADBDevices(r.stdoutText);
}

int adbServerPort() {
  if (!envValue("ADB_SERVER_SOCKET").empty()) return 0;
  const std::string text(base::TrimSpace(envValue("ANDROID_ADB_SERVER_PORT")));
  int port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || port < 1 ||
      port > 65535) {
    return 5037;
  }
  return port;
}

bool adbServerListening(int port) {
  if (port < 1 || port > 65535) return false;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // A loopback connection is answered at once; the limit only guards against a filtered port.
  timeval limit{1, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool up = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return up;
}

std::vector<ADBDevice> ListADBDevices() {
  const std::string adb = findADBBinary();
  if (adb.empty()) return {};
  // adb leaves the server it starts running: one that this look-up brings up is the bridge's.
  const int port = adbServerPort();
  const bool running = port != 0 && adbServerListening(port);
  std::vector<ADBDevice> out = listADBDevicesWith(adb);
  if (port != 0 && !running && adbServerListening(port)) {
    base::MutexLock lock(gOwnServerMu);
    gOwnServerBinary = adb;
  }
  return out;
}

void EndOwnADBServer() {
  std::string adb;
  {
    base::MutexLock lock(gOwnServerMu);
    adb.swap(gOwnServerBinary);
  }
  if (adb.empty()) return;
  const int port = adbServerPort();
  if (port == 0 || !adbServerListening(port)) return;  // it has ended already
  (void)runADB(adb, {"kill-server"}, {});
}

}  // namespace quorvane::discovery

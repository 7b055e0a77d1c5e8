#pragma once
// The preview proxy: one HTTP exchange with a web server on this PC's loopback, on behalf of
// a device. Only 127.0.0.1 is contacted, no proxy is used and no redirect is followed.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/time.h"
#include "server/tools/texts.h"

namespace quorvane::server {

// Request and response bodies are held whole, each up to this size.
inline constexpr size_t kPreviewBodyLimit = 10 << 20;
// At most this many previews of one device, and of all devices together, are served at once; a
// preview past either bound waits for its turn up to the timing table's previewSlotWait, then
// is refused with 503 and kPreviewsBusyMessage. Each holds up to a whole response body.
inline constexpr size_t kPreviewsPerDevice = 4;
inline constexpr size_t kPreviewsInAll = 16;
inline constexpr std::string_view kPreviewsBusyMessage = texts::kPreviewsBusy;
// A response body grows in blocks of this size: a whole number of base64 groups, so that each
// block but the last encodes on its own.
inline constexpr size_t kPreviewBodyBlock = 3 * 64 * 1024;
// The bridge's default listen port, refused even when the bridge listens elsewhere.
inline constexpr int kDefaultBridgePort = 7890;

// The port policy: range, the bridge's own ports, the refused database and remote-control
// ports; the Chinese refusal texts.
base::Status checkPreviewPort(int port, int listenPort);
// "/" for an empty path; a leading "/" added when missing.
std::string normalizePreviewPath(std::string_view path);
// A redirect to this same local server reduced to path, query and fragment; anything else
// unchanged.
std::string rewritePreviewLocation(std::string_view location, int port);
// "content-type" -> "Content-Type".
std::string canonicalHeaderKey(std::string_view name);

struct PreviewRequest {
  int port = 0;
  std::string method;  // upper case, allowed
  std::string path;    // normalized
  std::vector<std::pair<std::string, std::string>> headers;  // as the device sent them
  std::string body;
  bool hasBody = false;
};

// A body in blocks of kPreviewBodyBlock bytes (the last one shorter): it grows without moving
// what came before.
struct PreviewBody {
  std::vector<std::string> blocks;
  size_t size = 0;

  void Append(std::string_view data);
  // The whole body in one string (tests).
  std::string Joined() const;
};

struct PreviewResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // canonical name -> values joined by ", "
  PreviewBody body;
};

// The places of the previews being served, per device and in all.
class PreviewSlots {
 public:
  // Gives a place back when it goes.
  class Slot {
   public:
    Slot(PreviewSlots* owner, std::string device) : owner_(owner), device_(std::move(device)) {}
    Slot(Slot&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), device_(std::move(other.device_)) {}
    Slot& operator=(Slot&& other) noexcept;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot();

   private:
    PreviewSlots* owner_;
    std::string device_;
  };

  PreviewSlots(size_t perDevice, size_t inAll) : perDevice_(perDevice), inAll_(inAll) {}
  // A place for one preview of `device`, once both bounds leave room; nothing when `wait`
  // passes first or `ctx` ends.
  std::optional<Slot> Acquire(const std::string& device, const base::ContextPtr& ctx,
                              base::Duration wait);

 private:
  void release(const std::string& device);
  // Whether both bounds leave room for one more preview of `device`.
  bool roomLocked(const std::string& device) REQUIRES(mu_);

  const size_t perDevice_;
  const size_t inAll_;
  base::Mutex mu_;
  base::CondVar freed_;
  // device -> places held; no zero entries
  std::map<std::string, size_t, std::less<>> held_ GUARDED_BY(mu_);
  size_t total_ GUARDED_BY(mu_) = 0;
};

// Why an exchange failed, for the reply's status and text.
enum class PreviewFailure {
  kBadRequest,    // 400: a header or the target was refused before sending
  kUnreachable,   // 502: nothing answered before the response's header
  kBodyRead,      // 502: the response body could not be read
  kBodyTooLarge,  // 502: more than kPreviewBodyLimit
};
struct PreviewError {
  PreviewFailure kind;
  std::string message;
};

// Sends the request (bounded by ctx and the timing table's preview limit) and reads the
// whole response. Response headers come back filtered and with Location rewritten.
std::expected<PreviewResponse, PreviewError> previewExchange(const base::ContextPtr& ctx,
                                                             const PreviewRequest& req);

}  // namespace quorvane::server

#pragma once
// Internal state of a session and its streams, shared by session.cpp and stream.cpp.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "httpx/conn.h"
#include "yamux/frame.h"
#include "yamux/config.h"

namespace quorvane::yamux::detail {

using base::SteadyClock;

// The largest payload of one data frame, so that streams take turns on the connection.
inline constexpr size_t kMaxDataFrame = 64 * 1024;
// Writes up to kSmallWrite are copied and queued without waiting for the connection while the
// copies queued by all streams stay below kSendBuffer, as a socket's send buffer does; larger
// ones lend their bytes to the writer and wait.
inline constexpr size_t kSmallWrite = 16 * 1024;
inline constexpr size_t kSendBuffer = 1024 * 1024;

base::Error sessionShutdown();
base::Error streamClosed();
base::Error streamReset();
base::Error ioTimeout();

// One frame waiting for the writer. The payload is either its own copy or borrowed from the
// writer of a stream, which then waits until the frame is written or taken back.
struct OutFrame {
  char hdr[kHeaderSize];
  const char* data = nullptr;
  size_t len = 0;
  std::string owned;  // the payload's copy, when not borrowed
  // Guarded by SessionCore::sendMu, which the analysis cannot name from here:
  bool taken = false;  // the writer has it; it can no longer be taken back
  bool done = false;
  std::optional<base::Error> err;
};
using OutFramePtr = std::shared_ptr<OutFrame>;

struct StreamState {
  // A stream this side opens starts unacknowledged, with the window its SYN offers.
  explicit StreamState(uint32_t streamID, uint32_t initialRecvWindow = kInitialStreamWindow,
                       bool initiallyAcked = true)
      : id(streamID), recvWindow(initialRecvWindow), acked(initiallyAcked) {}

  const uint32_t id;
  base::Mutex writeMu ACQUIRED_BEFORE(mu);  // serialises whole Write calls

  base::Mutex mu;
  base::CondVar cv;  // data, window, state or a deadline changed
  std::string buf GUARDED_BY(mu);  // received bytes not yet read, from bufStart on
  size_t bufStart GUARDED_BY(mu) = 0;
  uint32_t recvWindow GUARDED_BY(mu);                         // what the peer may still send
  uint64_t sendWindow GUARDED_BY(mu) = kInitialStreamWindow;  // what this side may still send
  bool localFin GUARDED_BY(mu) = false;                       // this side sent FIN
  bool remoteFin GUARDED_BY(mu) = false;                      // the peer sent FIN
  bool reset GUARDED_BY(mu) = false;                          // reset by either side
  bool userClosed GUARDED_BY(mu) = false;                     // Close was called
  bool dead GUARDED_BY(mu) = false;                           // the session ended
  bool acked GUARDED_BY(mu);  // false while a stream this side opened waits for the ACK
  SteadyClock::time_point readDeadline GUARDED_BY(mu) = SteadyClock::time_point::max();
  SteadyClock::time_point writeDeadline GUARDED_BY(mu) = SteadyClock::time_point::max();
  std::function<void()> watchFn GUARDED_BY(mu);
  uint64_t watchTimer GUARDED_BY(mu) = 0;  // the scheduled run of a fired watch
  uint64_t closeTimer GUARDED_BY(mu) = 0;
  uint64_t openTimer GUARDED_BY(mu) = 0;

  size_t bufferedLocked() const REQUIRES(mu) { return buf.size() - bufStart; }
  // Schedules the watch when the peer can no longer send.
  void fireWatchLocked() REQUIRES(mu);
};
using StreamPtr = std::shared_ptr<StreamState>;

struct SessionCore : std::enable_shared_from_this<SessionCore> {
  SessionCore(std::unique_ptr<httpx::Conn> c, Role r, Config cfg);

  void start();  // may throw std::system_error (threads)

  // Ends the session once: every stream breaks; with a code, a go-away is written before the
  // connection closes.
  void terminate(std::optional<base::Error> err, std::optional<GoAwayCode> goAway);

  // Queues a frame nobody waits for. `priority` frames (window credit, pings, go-away) go
  // ahead of stream frames; stream frames keep their order.
  void sendFrame(FrameType type, uint16_t flags, uint32_t streamID, uint32_t length, bool priority);
  // Queues copied data frames without waiting, when the send buffer has room for them; false
  // (nothing queued) when it has not or the session has ended.
  bool sendBuffered(std::vector<OutFramePtr>& frames, size_t bytes);
  // Queues data frames and waits until all are written, or until the deadline, when the frames
  // not yet taken by the writer are taken back; gives the bytes taken back with the error.
  base::Status sendAndWait(const std::vector<OutFramePtr>& frames, SteadyClock::time_point deadline,
                           size_t* returned);

  enum class FlushResult { kDone, kBusy, kFailed };
  // Writes queued frames until the queues are empty. Without `wait`, writes one batch at most
  // and gives kBusy when someone else is writing, the session has ended or frames are left.
  FlushResult flush(bool wait) EXCLUDES(connWriteMu);
  // After queueing from a stream's thread: flushes now if the connection is free, else wakes
  // the writer thread.
  void kick() EXCLUDES(connWriteMu);

  void removeStream(uint32_t id);
  std::optional<base::Error> endError() const;  // the error streams report after the end

  // Timers.
  void keepAliveTick();
  void pingTimedOut(uint32_t pingID);
  // The stream with this id, or null (takes mu).
  StreamPtr findStream(uint32_t streamID);
  void openTimedOut(uint32_t streamID);
  void closeTimedOut(uint32_t streamID);

  base::Result<base::Duration> ping(bool wait);

  const std::unique_ptr<httpx::Conn> conn;
  const Role role;
  const Config cfg;
  const std::string remoteAddr, localAddr;

  mutable base::Mutex mu;
  base::CondVar acceptCv;         // a stream joined the backlog, or the session ended
  mutable base::CondVar endedCv;  // the session ended
  base::CondVar pingCv;           // a ping was answered, or the session ended
  std::unordered_map<uint32_t, StreamPtr> streams GUARDED_BY(mu);
  std::deque<StreamPtr> backlog GUARDED_BY(mu);
  uint32_t nextID GUARDED_BY(mu) = 1;
  bool ended GUARDED_BY(mu) = false;
  std::optional<base::Error> endErr GUARDED_BY(mu);
  bool localGoAway GUARDED_BY(mu) = false;
  bool remoteGoAway GUARDED_BY(mu) = false;
  struct PendingPing {
    SteadyClock::time_point sent;
    bool answered = false;
    SteadyClock::time_point answeredAt;
    uint64_t timer = 0;
  };
  std::unordered_map<uint32_t, PendingPing> pings GUARDED_BY(mu);
  uint32_t nextPing GUARDED_BY(mu) = 0;
  uint64_t keepAliveTimer GUARDED_BY(mu) = 0;

  // Also guards OutFrame's state.
  base::Mutex sendMu;
  base::CondVar sendCv;  // frames queued, or sending stopped
  base::CondVar doneCv;  // frames written
  std::deque<OutFramePtr> priorityQ GUARDED_BY(sendMu), streamQ GUARDED_BY(sendMu);
  // copied payload queued and not yet taken by the writer
  size_t bufferedBytes GUARDED_BY(sendMu) = 0;
  bool sendStopped GUARDED_BY(sendMu) = false;  // no further frames are taken
  // the writer closes the connection once the queue is empty
  bool closeAfterFlush GUARDED_BY(sendMu) = false;

  // Held while writing to the connection; the queues are taken from under it.
  base::Mutex connWriteMu ACQUIRED_BEFORE(sendMu);
  std::string batch_ GUARDED_BY(connWriteMu);

  std::thread reader, writer;  // joined by Session::Close

 private:
  void readLoop();
  void writeLoop();
  // flush's batches, with the connection's write lock held; a failed write leaves its error in
  // `failed` for the caller to end the session with once the lock is released.
  FlushResult flushLocked(bool wait, std::optional<base::Error>* failed) REQUIRES(connWriteMu);
  base::Status handleFrame(const FrameHeader& h);
  base::Status handleStreamFrame(const FrameHeader& h);
  base::Status incomingStream(uint32_t id, StreamPtr* out);
  base::Status readData(const StreamPtr& st, const FrameHeader& h);
  void applyFlags(const StreamPtr& st, uint16_t flags);
  base::Status discard(size_t n);
  base::Status fill();            // reads more bytes behind the unread ones; EOF is an error
  base::Status ensure(size_t n);  // at least n unread bytes

  // Receive buffer of the reader thread (only it touches these).
  std::vector<char> rbuf_;
  size_t rstart_ = 0, rend_ = 0;
  bool rEOF_ = false;
};

}  // namespace quorvane::yamux::detail

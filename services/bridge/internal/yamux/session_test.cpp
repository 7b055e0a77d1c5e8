// The session against a hand-driven peer that writes and reads raw frames on a loopback TCP
// connection, so that every frame the session sends can be checked. Interoperation with the Go
// implementation is tested with the test relay (tests/relay).

#include "yamux/session.h"

#include <atomic>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "yamux/frame.h"

namespace quorvane::yamux {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

struct Frame {
  FrameHeader h;
  std::string payload;
};

// The far end of the connection, speaking frames by hand.
class RawPeer {
 public:
  explicit RawPeer(std::unique_ptr<httpx::Conn> c) : conn_(std::move(c)) {}

  void Send(FrameType type, uint16_t flags, uint32_t id, uint32_t length,
            std::string_view payload = {}) {
    std::string out = HeaderBytes(type, flags, id, length);
    out.append(payload);
    ASSERT_TRUE(conn_->Write(out));
  }
  void SendData(uint32_t id, std::string_view payload, uint16_t flags = 0) {
    Send(FrameType::kData, flags, id, static_cast<uint32_t>(payload.size()), payload);
  }

  // The next frame, or nothing when none arrives in time (or the connection ended).
  std::optional<Frame> Next(std::chrono::milliseconds timeout = 2s) {
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (buf_.size() >= kHeaderSize) {
        FrameHeader h = DecodeHeader(buf_.data());
        size_t need = kHeaderSize + (h.type == 0 ? h.length : 0);
        if (buf_.size() >= need) {
          Frame f{h, buf_.substr(kHeaderSize, need - kHeaderSize)};
          buf_.erase(0, need);
          return f;
        }
      }
      conn_->SetReadDeadline(until);
      char tmp[65536];
      auto n = conn_->Read(tmp, sizeof tmp);
      if (!n || *n == 0) {
        eof_ = n.has_value();
        return std::nullopt;
      }
      buf_.append(tmp, *n);
    }
  }
  // The next frame that is not a keep-alive ping (those are answered).
  std::optional<Frame> NextNonPing(std::chrono::milliseconds timeout = 2s) {
    for (;;) {
      auto f = Next(timeout);
      if (!f || f->h.type != static_cast<uint8_t>(FrameType::kPing)) return f;
      if (f->h.flags & kFlagSYN) Send(FrameType::kPing, kFlagACK, 0, f->h.length);
    }
  }
  // Collects data payload of stream `id` until `n` bytes or nothing more arrives.
  std::string ReadData(uint32_t id, size_t n, std::chrono::milliseconds quiet = 500ms) {
    std::string got;
    while (got.size() < n) {
      auto f = NextNonPing(quiet);
      if (!f) break;
      if (f->h.type == 0 && f->h.streamID == id) got += f->payload;
    }
    return got;
  }
  bool SawEOF() const { return eof_; }
  httpx::Conn& conn() { return *conn_; }

 private:
  std::unique_ptr<httpx::Conn> conn_;
  std::string buf_;
  bool eof_ = false;
};

Config quietConfig() {
  Config c;
  c.enableKeepAlive = false;
  return c;
}

class SessionTest : public ::testing::Test {
 protected:
  // Streams still in the session's table, once a frame that ends one has been seen: the frame goes
  // out just before the stream leaves the table, so give it a moment.
  size_t StreamsLeft() {
    for (int i = 0; i < 200 && session_->NumStreams() != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return session_->NumStreams();
  }

  void StartSession(Config cfg = quietConfig(), Session::Role role = Session::Role::kServer) {
    auto l = httpx::ListenTCP("127.0.0.1", 0, httpx::IPFamily::kIPv4);
    ASSERT_TRUE(l);
    auto accepted = std::async(std::launch::async, [&] { return (*l)->Accept(); });
    auto dialed = httpx::DialTCP("127.0.0.1", (*l)->Port(), 2s);
    ASSERT_TRUE(dialed);
    auto conn = accepted.get();
    ASSERT_TRUE(conn);
    peer_ = std::make_unique<RawPeer>(std::move(*dialed));
    auto s = Session::Start(std::move(*conn), role, cfg);
    ASSERT_TRUE(s) << s.error().Message();
    session_ = std::move(*s);
  }

  // The peer opens stream `id`; the session accepts it and acknowledges.
  std::unique_ptr<Stream> OpenFromPeer(uint32_t id) {
    peer_->Send(FrameType::kWindowUpdate, kFlagSYN, id, 0);
    auto st = session_->Accept();
    EXPECT_TRUE(st);
    auto ack = peer_->NextNonPing();
    EXPECT_TRUE(ack);
    if (ack) {
      EXPECT_EQ(ack->h.type, static_cast<uint8_t>(FrameType::kWindowUpdate));
      EXPECT_EQ(ack->h.flags, kFlagACK);
      EXPECT_EQ(ack->h.streamID, id);
    }
    return st ? std::move(*st) : nullptr;
  }

  std::unique_ptr<RawPeer> peer_;
  std::unique_ptr<Session> session_;
};

std::string readAll(Stream& s, size_t n) {
  std::string out;
  char buf[70000];
  while (out.size() < n) {
    auto r = s.Read(buf, std::min(sizeof buf, n - out.size()));
    if (!r || *r == 0) break;
    out.append(buf, *r);
  }
  return out;
}

TEST_F(SessionTest, StreamCarriesBothWaysAndHalfCloses) {
  StartSession();
  auto s = OpenFromPeer(1);
  ASSERT_TRUE(s);
  peer_->SendData(1, "hello");
  EXPECT_EQ(readAll(*s, 5), "hello");
  ASSERT_TRUE(s->Write("world"));
  EXPECT_EQ(peer_->ReadData(1, 5), "world");

  // The peer half-closes: the rest is read, then the end; this side can still write.
  peer_->SendData(1, "tail", kFlagFIN);
  EXPECT_EQ(readAll(*s, 4), "tail");
  char c;
  auto end = s->Read(&c, 1);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, 0u);
  ASSERT_TRUE(s->Write("reply after FIN"));
  EXPECT_EQ(peer_->ReadData(1, 15), "reply after FIN");

  s->Close();
  auto fin = peer_->NextNonPing();
  ASSERT_TRUE(fin);
  EXPECT_EQ(fin->h.flags & kFlagFIN, kFlagFIN);
  EXPECT_EQ(fin->h.streamID, 1u);
  EXPECT_EQ(StreamsLeft(), 0u);
}

TEST_F(SessionTest, PingsAreAnsweredWithTheirValue) {
  StartSession();
  peer_->Send(FrameType::kPing, kFlagSYN, 0, 0xdeadbeef);
  auto f = peer_->Next();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->h.type, static_cast<uint8_t>(FrameType::kPing));
  EXPECT_EQ(f->h.flags, kFlagACK);
  EXPECT_EQ(f->h.length, 0xdeadbeefu);
}

TEST_F(SessionTest, KeepAliveEndsTheSessionWhenPingsGoUnanswered) {
  struct Case {
    const char* name;
    bool answer;
  };
  for (const Case& c : {Case{"answered", true}, Case{"silent", false}}) {
    SCOPED_TRACE(c.name);
    Config cfg;
    cfg.keepAliveInterval = 40ms;
    cfg.connectionWriteTimeout = 150ms;
    StartSession(cfg);
    // At least 600 ms and two pings, however long a busy machine takes to send them (one every
    // 40 ms when it is quiet).
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + 10s;
    int pings = 0;
    while ((pings < 2 || std::chrono::steady_clock::now() < start + 600ms) &&
           std::chrono::steady_clock::now() < deadline) {
      auto f = peer_->Next(50ms);
      if (!f) continue;
      if (f->h.type == static_cast<uint8_t>(FrameType::kPing) && (f->h.flags & kFlagSYN)) {
        ++pings;
        if (c.answer) peer_->Send(FrameType::kPing, kFlagACK, 0, f->h.length);
      }
    }
    EXPECT_GE(pings, 2);
    if (c.answer) {
      EXPECT_FALSE(session_->IsClosed());
    } else {
      ASSERT_TRUE(session_->WaitClosed(1s));
      ASSERT_TRUE(session_->Err());
      EXPECT_THAT(session_->Err()->Message(), HasSubstr("keepalive timeout"));
    }
    session_.reset();
  }
}

TEST_F(SessionTest, ReceiveWindowIsCreditedAsDataIsReadAndEnforced) {
  StartSession();
  auto s = OpenFromPeer(1);
  ASSERT_TRUE(s);
  const std::string chunk(64 * 1024, 'x');
  for (int i = 0; i < 4; ++i) peer_->SendData(1, chunk);  // the whole 256 KiB window
  // Half the window read: the peer gets exactly that back.
  EXPECT_EQ(readAll(*s, 128 * 1024).size(), 128u * 1024);
  auto credit = peer_->NextNonPing();
  ASSERT_TRUE(credit);
  EXPECT_EQ(credit->h.type, static_cast<uint8_t>(FrameType::kWindowUpdate));
  EXPECT_EQ(credit->h.streamID, 1u);
  EXPECT_EQ(credit->h.length, 128u * 1024);

  // 128 KiB fit again; one byte more breaks the window: the session ends with a protocol error.
  peer_->SendData(1, chunk);
  peer_->SendData(1, chunk);
  peer_->SendData(1, "!");
  auto away = peer_->NextNonPing();
  ASSERT_TRUE(away);
  EXPECT_EQ(away->h.type, static_cast<uint8_t>(FrameType::kGoAway));
  EXPECT_EQ(away->h.length, static_cast<uint32_t>(GoAwayCode::kProtocolError));
  ASSERT_TRUE(session_->WaitClosed(1s));
  ASSERT_TRUE(session_->Err());
  EXPECT_THAT(session_->Err()->Message(), HasSubstr("window"));
}

TEST_F(SessionTest, WritesWaitForThePeersWindow) {
  StartSession();
  auto s = OpenFromPeer(1);
  ASSERT_TRUE(s);
  const std::string big(300 * 1024, 'y');
  auto writer = std::async(std::launch::async, [&] { return s->Write(big); });
  EXPECT_EQ(peer_->ReadData(1, big.size(), 300ms).size(), 256u * 1024);  // then it waits
  EXPECT_EQ(writer.wait_for(50ms), std::future_status::timeout);
  peer_->Send(FrameType::kWindowUpdate, 0, 1, 64 * 1024);
  EXPECT_EQ(peer_->ReadData(1, 44 * 1024).size(), 44u * 1024);
  ASSERT_TRUE(writer.get());

  // With the window spent, a write deadline ends the wait.
  s->SetWriteDeadline(std::chrono::steady_clock::now() + 100ms);
  ASSERT_TRUE(s->Write(std::string(20 * 1024, 'z')));  // what the window still allows
  auto late = s->Write("more");
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(base::ErrorKind::kTimeout));
}

TEST_F(SessionTest, ABlockedStreamDoesNotHoldUpOthers) {
  StartSession();
  auto slow = OpenFromPeer(1);
  auto fast = OpenFromPeer(3);
  ASSERT_TRUE(slow && fast);
  // `slow` spends its window and waits; nobody reads what the peer sends to it either.
  auto blocked =
      std::async(std::launch::async, [&] { return slow->Write(std::string(1 << 20, 's')); });
  for (int i = 0; i < 4; ++i) peer_->SendData(1, std::string(64 * 1024, 'u'));
  // `fast` still moves both ways.
  peer_->SendData(3, "ping");
  EXPECT_EQ(readAll(*fast, 4), "ping");
  ASSERT_TRUE(fast->Write("pong"));
  auto start = std::chrono::steady_clock::now();
  std::string got;
  while (got.find("pong") == std::string::npos && std::chrono::steady_clock::now() - start < 2s) {
    auto f = peer_->NextNonPing(500ms);
    if (f && f->h.type == 0 && f->h.streamID == 3) got += f->payload;
  }
  EXPECT_EQ(got, "pong");
  EXPECT_EQ(blocked.wait_for(0ms), std::future_status::timeout);
  peer_->Send(FrameType::kWindowUpdate, kFlagRST, 1, 0);
  auto r = blocked.get();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), HasSubstr("reset"));
}

TEST_F(SessionTest, ResetFromThePeerBreaksTheStreamAndFiresTheWatch) {
  StartSession();
  auto s = OpenFromPeer(1);
  ASSERT_TRUE(s);
  std::promise<void> fired;
  s->WatchClose([&] { fired.set_value(); });
  auto reader = std::async(std::launch::async, [&] {
    char c;
    return s->Read(&c, 1);
  });
  peer_->Send(FrameType::kWindowUpdate, kFlagRST, 1, 0);
  auto r = reader.get();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), HasSubstr("reset"));
  EXPECT_EQ(fired.get_future().wait_for(1s), std::future_status::ready);
  s->StopWatchClose();
  EXPECT_EQ(StreamsLeft(), 0u);
}

TEST_F(SessionTest, ClosingWithUnreadDataOrReceivingAfterCloseResets) {
  StartSession();
  auto unread = OpenFromPeer(1);
  ASSERT_TRUE(unread);
  peer_->SendData(1, "never read");
  EXPECT_FALSE(peer_->NextNonPing(100ms));  // gives the data time to arrive
  unread->Close();
  auto rst = peer_->NextNonPing();
  ASSERT_TRUE(rst);
  EXPECT_EQ(rst->h.streamID, 1u);
  EXPECT_EQ(rst->h.flags, kFlagRST);

  auto late = OpenFromPeer(3);
  ASSERT_TRUE(late);
  late->Close();
  auto fin = peer_->NextNonPing();
  ASSERT_TRUE(fin);
  EXPECT_EQ(fin->h.flags, kFlagFIN);
  peer_->SendData(3, "after close");
  auto rst2 = peer_->NextNonPing();
  ASSERT_TRUE(rst2);
  EXPECT_EQ(rst2->h.streamID, 3u);
  EXPECT_EQ(rst2->h.flags, kFlagRST);
  EXPECT_EQ(StreamsLeft(), 0u);
}

TEST_F(SessionTest, ClosedStreamIsResetWhenThePeerNeverCloses) {
  Config cfg = quietConfig();
  cfg.streamCloseTimeout = 100ms;
  StartSession(cfg);
  auto s = OpenFromPeer(1);
  ASSERT_TRUE(s);
  s->Close();
  auto fin = peer_->NextNonPing();
  ASSERT_TRUE(fin);
  EXPECT_EQ(fin->h.flags, kFlagFIN);
  auto rst = peer_->NextNonPing(1s);
  ASSERT_TRUE(rst);
  EXPECT_EQ(rst->h.flags, kFlagRST);
  EXPECT_EQ(StreamsLeft(), 0u);
}

TEST_F(SessionTest, StreamsBeyondTheBacklogAreRefused) {
  Config cfg = quietConfig();
  cfg.acceptBacklog = 2;
  StartSession(cfg);
  for (uint32_t id : {1u, 3u, 5u}) peer_->Send(FrameType::kWindowUpdate, kFlagSYN, id, 0);
  auto rst = peer_->NextNonPing();
  ASSERT_TRUE(rst);
  EXPECT_EQ(rst->h.streamID, 5u);
  EXPECT_EQ(rst->h.flags, kFlagRST);
  for (uint32_t id : {1u, 3u}) {
    auto s = session_->Accept();
    ASSERT_TRUE(s);
    EXPECT_EQ((*s)->ID(), id);
  }
}

TEST_F(SessionTest, ProtocolViolationsEndTheSessionWithAGoAway) {
  struct Case {
    const char* name;
    std::string frames;
  };
  const Case cases[] = {
      {"version", std::string("\x01", 1) + HeaderBytes(FrameType::kPing, kFlagSYN, 0, 1).substr(1)},
      {"type", std::string("\x00\x09", 2) + HeaderBytes(FrameType::kPing, 0, 0, 0).substr(2)},
      {"duplicate", HeaderBytes(FrameType::kWindowUpdate, kFlagSYN, 1, 0) +
                        HeaderBytes(FrameType::kWindowUpdate, kFlagSYN, 1, 0)},
      {"wrong side", HeaderBytes(FrameType::kWindowUpdate, kFlagSYN, 2, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartSession();
    ASSERT_TRUE(peer_->conn().Write(c.frames));
    auto away = peer_->NextNonPing();
    ASSERT_TRUE(away);
    EXPECT_EQ(away->h.type, static_cast<uint8_t>(FrameType::kGoAway));
    EXPECT_EQ(away->h.length, static_cast<uint32_t>(GoAwayCode::kProtocolError));
    EXPECT_FALSE(peer_->NextNonPing(1s));
    EXPECT_TRUE(peer_->SawEOF());
    ASSERT_TRUE(session_->WaitClosed(1s));
    ASSERT_TRUE(session_->Err());
    EXPECT_THAT(session_->Err()->Message(), HasSubstr("protocol error"));
    session_.reset();
  }
}

TEST_F(SessionTest, PeerGoAwayStopsOpeningAndItsHangUpIsANormalEnd) {
  StartSession();
  auto s = OpenFromPeer(1);
  ASSERT_TRUE(s);
  peer_->Send(FrameType::kGoAway, 0, 0, static_cast<uint32_t>(GoAwayCode::kNormal));
  // Streams in flight keep working after a go-away.
  peer_->SendData(1, "still here");
  EXPECT_EQ(readAll(*s, 10), "still here");
  auto open = session_->Open();
  ASSERT_FALSE(open);
  EXPECT_THAT(open.error().Message(), HasSubstr("accepts no more streams"));

  std::promise<void> fired;
  s->WatchClose([&] { fired.set_value(); });
  peer_->conn().Close();
  ASSERT_TRUE(session_->WaitClosed(1s));
  EXPECT_FALSE(session_->Err());
  EXPECT_EQ(fired.get_future().wait_for(1s), std::future_status::ready);
  char c;
  EXPECT_FALSE(s->Read(&c, 1));
  EXPECT_FALSE(session_->Accept());
}

TEST_F(SessionTest, CloseSendsAGoAwayAndWakesStreams) {
  StartSession();
  auto s = OpenFromPeer(1);
  ASSERT_TRUE(s);
  auto reader = std::async(std::launch::async, [&] {
    char c;
    return s->Read(&c, 1);
  });
  auto accepter = std::async(std::launch::async, [&] { return session_->Accept(); });
  session_->Close();
  EXPECT_FALSE(reader.get());
  EXPECT_FALSE(accepter.get());
  auto away = peer_->NextNonPing();
  ASSERT_TRUE(away);
  EXPECT_EQ(away->h.type, static_cast<uint8_t>(FrameType::kGoAway));
  EXPECT_EQ(away->h.length, static_cast<uint32_t>(GoAwayCode::kNormal));
  EXPECT_FALSE(peer_->NextNonPing(1s));
  EXPECT_TRUE(peer_->SawEOF());
  EXPECT_FALSE(session_->Err());
}

TEST_F(SessionTest, OpenedStreamsUseThisSidesIdsAndNeedAnAck) {
  Config cfg = quietConfig();
  cfg.streamOpenTimeout = 150ms;
  StartSession(cfg);
  auto a = session_->Open();
  ASSERT_TRUE(a);
  ASSERT_TRUE((*a)->Write("first"));
  auto syn = peer_->NextNonPing();
  ASSERT_TRUE(syn);
  EXPECT_EQ(syn->h.flags, kFlagSYN);
  EXPECT_EQ(syn->h.streamID, 2u);  // the accepting side opens even ids
  EXPECT_EQ(peer_->ReadData(2, 5), "first");
  peer_->Send(FrameType::kWindowUpdate, kFlagACK, 2, 0);

  auto b = session_->Open();  // never acknowledged
  ASSERT_TRUE(b);
  EXPECT_EQ((*b)->ID(), 4u);
  ASSERT_TRUE(session_->WaitClosed(1s));
  ASSERT_TRUE(session_->Err());
  EXPECT_THAT(session_->Err()->Message(), HasSubstr("not acknowledged"));
}

}  // namespace
}  // namespace quorvane::yamux

#include "store/session_store.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/ids.h"
#include "base/log.h"
#include "base/strings.h"

namespace quorvane::store {
namespace {

// The zero point in time is written as the zero time of the wire format.
constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

std::string formatTime(const base::ZonedTime& t) { return base::FormatRFC3339(t); }

std::string formatTime(base::TimePoint t) {
  if (t == base::TimePoint{}) return std::string(kZeroTime);
  return base::FormatRFC3339(t);
}

base::Result<base::TimePoint> parseTime(const base::Json& object, std::string_view key) {
  auto text = base::JsonString(object, key);
  if (!text) return std::unexpected(text.error());
  if (text->empty()) return base::TimePoint{};
  // Years outside what nanoseconds since 1970 can hold (the zero time among them) read as zero.
  int year = 0;
  for (size_t i = 0; i < 4 && i < text->size(); ++i) {
    const char c = (*text)[i];
    if (c < '0' || c > '9') break;
    year = year * 10 + (c - '0');
  }
  if (year < 1700 || year > 2200) return base::TimePoint{};
  auto t = base::ParseRFC3339(*text);
  if (!t) return base::Fail(base::Wrapf(t.error(), "{}: {}", key, t.error().Message()));
  return *t;
}

base::Status readText(const base::Json& object, std::string_view key, std::string& into) {
  auto v = base::JsonString(object, key);
  if (!v) return std::unexpected(v.error());
  into = std::move(*v);
  return base::Ok();
}

// Indents every line of `text` by two spaces: a record's JSON as it stands inside the array.
std::string indentOnce(const std::string& text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16 + 2);
  out += "  ";
  for (char c : text) {
    out += c;
    if (c == '\n') out += "  ";
  }
  return out;
}

// "s_"/"m_" + nanoseconds, bumped until `taken` says the id is free.
template <class Taken>
std::string freeId(std::string_view prefix, int64_t nanos, Taken taken) {
  std::string id = base::PrefixedId(prefix, nanos);
  while (taken(id)) id = base::PrefixedId(prefix, ++nanos);
  return id;
}

std::string dirOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Writes the pieces in order to `path` (created or truncated, mode 0600 forced) and fsyncs it.
base::Status writePieces(const std::string& path, const std::vector<std::string_view>& pieces) {
  auto sysError = [&](const char* op, int err) {
    return base::Fail(fmt::format("{} {}: {}", op, path, std::strerror(err)));
  };
  const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return sysError("open", errno);
  auto fail = [&](const char* op) {
    const int err = errno;
    ::close(fd);
    return sysError(op, err);
  };
  if (::fchmod(fd, 0600) != 0) return fail("chmod");
  std::vector<iovec> iov;
  for (size_t i = 0; i < pieces.size();) {
    iov.clear();
    for (; i < pieces.size() && iov.size() < IOV_MAX; ++i) {
      if (!pieces[i].empty())
        iov.push_back({const_cast<char*>(pieces[i].data()), pieces[i].size()});
    }
    size_t at = 0;  // first iovec not yet written whole
    while (at < iov.size()) {
      const ssize_t n = ::writev(fd, iov.data() + at, static_cast<int>(iov.size() - at));
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail("write");
      }
      size_t done = static_cast<size_t>(n);
      while (at < iov.size() && done >= iov[at].iov_len) done -= iov[at++].iov_len;
      if (at < iov.size()) {
        iov[at].iov_base = static_cast<char*>(iov[at].iov_base) + done;
        iov[at].iov_len -= done;
      }
    }
  }
  if (::fsync(fd) != 0) return fail("fsync");
  if (::close(fd) != 0) return sysError("close", errno);
  return base::Ok();
}

}  // namespace

std::string tooLongNote() {
  return fmt::format("\n\n[the message passed {} MiB; the rest of it was not saved]",
                     kMaxMessageBytes >> 20);
}

namespace {

// `text`, or its first bytes up to a character boundary and the note, in at most
// kMaxMessageBytes.
std::string boundMessage(const std::string& text) {
  if (text.size() <= kMaxMessageBytes) return text;
  const std::string note = tooLongNote();
  size_t cut = kMaxMessageBytes - note.size();
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut) + note;
}

}  // namespace

std::string cutText(std::string_view text, size_t limit) {
  if (base::RuneCount(text) <= limit) return std::string(text);
  return base::TruncateRunes(text, limit) + "…";
}

std::string deriveProjectName(std::string_view workdir) {
  std::string_view w = base::TrimSpace(workdir);
  while (!w.empty() && (w.back() == '/' || w.back() == '\\')) w.remove_suffix(1);
  if (w.empty()) return "";
  const size_t sep = w.find_last_of("/\\");
  return std::string(sep == std::string_view::npos ? w : w.substr(sep + 1));
}

bool isPlaceholderSessionTitle(std::string_view title) {
  const std::string_view t = base::TrimSpace(title);
  if (t.empty() || t == "未命名会话" || base::EqualFoldASCII(t, "untitled")) return true;
  const bool marked =
      t.find(" 会话 ") != std::string_view::npos || t.find(" · ") != std::string_view::npos;
  return marked && t.size() >= 5 && t[t.size() - 3] == ':';
}

// ---- records ----

base::Json ToolStep::ToJson() const {
  base::Json out = base::Json::object();
  out["toolName"] = ToolName;
  if (!Summary.empty()) out["summary"] = Summary;
  return out;
}

base::Json Message::ToJson() const {
  base::Json out = base::Json::object();
  out["id"] = ID;
  out["role"] = Role;
  out["content"] = Content;
  if (!Thought.empty()) out["thought"] = Thought;
  if (!ToolSteps.empty()) {
    base::Json steps = base::Json::array();
    for (const auto& s : ToolSteps) steps.push_back(s.ToJson());
    out["toolSteps"] = std::move(steps);
  }
  out["createdAt"] = formatTime(CreatedAt);
  return out;
}

base::Result<Message> Message::FromJson(const base::Json& value) {
  if (!value.is_object()) return base::Fail("message: not a JSON object");
  Message m;
  for (auto [key, into] : {std::pair{"id", &m.ID}, std::pair{"role", &m.Role},
                           std::pair{"content", &m.Content}, std::pair{"thought", &m.Thought}}) {
    if (auto st = readText(value, key, *into); !st) return std::unexpected(st.error());
  }
  if (base::JsonHas(value, "toolSteps")) {
    const base::Json& steps = value.at("toolSteps");
    if (!steps.is_array()) return base::Fail("message: toolSteps is not an array");
    for (const base::Json& s : steps) {
      if (s.is_null()) {
        m.ToolSteps.emplace_back();
        continue;
      }
      if (!s.is_object()) return base::Fail("message: tool step is not an object");
      ToolStep step;
      if (auto st = readText(s, "toolName", step.ToolName); !st) return std::unexpected(st.error());
      if (auto st = readText(s, "summary", step.Summary); !st) return std::unexpected(st.error());
      m.ToolSteps.push_back(std::move(step));
    }
  }
  auto created = parseTime(value, "createdAt");
  if (!created) return std::unexpected(created.error());
  m.CreatedAt = *created;
  return m;
}

base::Json Session::ToJson() const {
  base::Json out = base::Json::object();
  out["id"] = ID;
  out["providerId"] = ProviderID;
  if (!ProjectName.empty()) out["projectName"] = ProjectName;
  out["title"] = Title;
  out["workdir"] = Workdir;
  if (!Model.empty()) out["model"] = Model;
  if (!RemoteSessionID.empty()) out["remoteSessionId"] = RemoteSessionID;
  out["createdAt"] = formatTime(CreatedAt);
  out["updatedAt"] = formatTime(UpdatedAt);
  if (MessagesNull && Messages.empty()) {
    out["messages"] = nullptr;
  } else {
    base::Json list = base::Json::array();
    for (const auto& m : Messages) list.push_back(m.ToJson());
    out["messages"] = std::move(list);
  }
  return out;
}

base::Result<Session> Session::FromJson(const base::Json& value) {
  if (!value.is_object()) return base::Fail("session: not a JSON object");
  Session s;
  for (auto [key, into] : {std::pair{"id", &s.ID}, std::pair{"providerId", &s.ProviderID},
                           std::pair{"projectName", &s.ProjectName}, std::pair{"title", &s.Title},
                           std::pair{"workdir", &s.Workdir}, std::pair{"model", &s.Model},
                           std::pair{"remoteSessionId", &s.RemoteSessionID}}) {
    if (auto st = readText(value, key, *into); !st) return std::unexpected(st.error());
  }
  auto created = parseTime(value, "createdAt");
  if (!created) return std::unexpected(created.error());
  auto updated = parseTime(value, "updatedAt");
  if (!updated) return std::unexpected(updated.error());
  s.CreatedAt = *created;
  s.UpdatedAt = *updated;
  if (!base::JsonHas(value, "messages")) {
    s.MessagesNull = true;
  } else {
    const base::Json& list = value.at("messages");
    if (!list.is_array()) return base::Fail("session: messages is not an array");
    s.Messages.reserve(list.size());
    for (const base::Json& m : list) {
      if (m.is_null()) {
        s.Messages.emplace_back();
        continue;
      }
      auto msg = Message::FromJson(m);
      if (!msg) return std::unexpected(msg.error());
      s.Messages.push_back(std::move(*msg));
    }
  }
  return s;
}

// ---- the store ----

base::Result<std::shared_ptr<SessionStore>> SessionStore::NewSessionStore(std::string path) {
  auto s = std::make_shared<SessionStore>(Private{}, std::move(path));
  s->load();
  return s;
}

void SessionStore::load() {
  if (filePath_.empty()) return;
  base::WriterLock lock(mu_);
  auto data = base::ReadDataFile(filePath_, kSessionsFileLimit);
  if (!data) {
    if (!data.error().Is(base::ErrorKind::kNotFound)) {
      corrupt_ = true;
      base::Logf("[store] {} cannot be read ({}); it will be moved aside before the next write",
                 filePath_, data.error().Message());
    }
    return;
  }
  if (data->empty()) return;
  auto doc = base::ParseJson(*data);
  std::map<std::string, Entry, std::less<>> loaded;
  std::string problem;
  if (!doc) {
    problem = doc.error().Message();
  } else if (doc->is_null()) {
    // "null" decodes as an empty list.
  } else if (!doc->is_array()) {
    problem = "not a JSON array";
  } else {
    for (const base::Json& item : *doc) {
      if (item.is_null()) continue;  // holds nothing to keep
      auto s = Session::FromJson(item);
      if (!s) {
        problem = s.error().Message();
        break;
      }
      std::string id = s->ID;
      loaded[id] = Entry{std::move(*s), ""};
    }
  }
  if (!problem.empty()) {
    corrupt_ = true;
    base::Logf(
        "[store] {} does not decode ({}); starting empty, the file will be moved aside "
        "before the next write",
        filePath_, problem);
    return;
  }
  sessions_ = std::move(loaded);
}

void SessionStore::SetRenameForTest(std::function<int(const char*, const char*)> fn) {
  base::WriterLock lock(mu_);
  renameFn_ = std::move(fn);
}

void SessionStore::SetClockForTest(std::function<base::TimePoint()> now) {
  base::WriterLock lock(mu_);
  clock_ = std::move(now);
}

base::TimePoint SessionStore::nowLocked() const { return clock_ ? clock_() : base::Now(); }

std::vector<Session> SessionStore::List() const {
  std::vector<Session> out;
  {
    base::ReaderLock lock(mu_);
    out.reserve(sessions_.size());
    for (const auto& [id, e] : sessions_) {
      Session copy;
      copy.ID = e.session.ID;
      copy.ProviderID = e.session.ProviderID;
      copy.ProjectName = e.session.ProjectName;
      copy.Title = e.session.Title;
      copy.Workdir = e.session.Workdir;
      copy.Model = e.session.Model;
      copy.RemoteSessionID = e.session.RemoteSessionID;
      copy.CreatedAt = e.session.CreatedAt;
      copy.UpdatedAt = e.session.UpdatedAt;
      out.push_back(std::move(copy));
    }
  }
  std::sort(out.begin(), out.end(),
            [](const Session& a, const Session& b) { return a.UpdatedAt > b.UpdatedAt; });
  return out;
}

std::optional<Session> SessionStore::Get(std::string_view id) const {
  base::ReaderLock lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return std::nullopt;
  return it->second.session;
}

Session SessionStore::addSessionLocked(const std::string& providerID, const std::string& title,
                                       const std::string& workdir, const std::string& model) {
  const base::TimePoint now = nowLocked();
  // The lambda runs here, under mu_, which the analysis does not follow into it.
  const auto* table = &sessions_;
  Session s;
  s.ID = freeId("s_", base::UnixNanos(now),
                [table](const std::string& id) { return table->count(id) != 0; });
  s.ProviderID = providerID;
  s.ProjectName = deriveProjectName(workdir);
  s.Title = title.empty() ? fmt::format("{} · {}", providerID, base::FormatClock(now).substr(0, 5))
                          : title;
  s.Workdir = workdir;
  s.Model = model;
  s.CreatedAt = now;
  s.UpdatedAt = now;
  sessions_[s.ID] = Entry{s, ""};
  return s;
}

base::Result<Session> SessionStore::CreateSession(const std::string& providerID,
                                                  const std::string& title,
                                                  const std::string& workdir,
                                                  const std::string& model) {
  base::WriterLock lock(mu_);
  Session s = addSessionLocked(providerID, title, workdir, model);
  if (filePath_.empty()) return s;  // a store in memory only
  if (auto st = persistLocked(); !st) {
    sessions_.erase(s.ID);
    return base::Fail(st.error());
  }
  return s;
}

Session SessionStore::Create(const std::string& providerID, const std::string& title,
                             const std::string& workdir, const std::string& model) {
  base::WriterLock lock(mu_);
  Session s = addSessionLocked(providerID, title, workdir, model);
  (void)persistLocked();
  return s;
}

base::Status SessionStore::AppendMessage(std::string_view id, const std::string& role,
                                         const std::string& content, const std::string& remoteId) {
  return appendMessageWithTrace(id, role, content, remoteId, "", {});
}

base::Status SessionStore::AppendAssistantMessage(std::string_view id, const std::string& content,
                                                  const std::string& remoteId,
                                                  const std::string& thought,
                                                  const std::vector<ToolStep>& steps) {
  return appendMessageWithTrace(id, "assistant", content, remoteId, thought, steps);
}

base::Status SessionStore::appendMessageWithTrace(std::string_view id, const std::string& role,
                                                  const std::string& content,
                                                  const std::string& remoteId,
                                                  const std::string& thought,
                                                  const std::vector<ToolStep>& steps) {
  std::vector<ToolStep> kept;
  kept.reserve(std::min(steps.size(), kMaxToolSteps));
  for (size_t i = 0; i < steps.size() && i < kMaxToolSteps; ++i) {
    ToolStep step{cutText(steps[i].ToolName, kMaxToolName),
                  cutText(steps[i].Summary, kMaxToolSummary)};
    if (step.ToolName.empty()) step.ToolName = "tool";
    kept.push_back(std::move(step));
  }

  base::WriterLock lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return base::Fail("session not found", base::ErrorKind::kNotFound);
  Session& s = it->second.session;
  const base::TimePoint now = nowLocked();

  if (role == "user" && isPlaceholderSessionTitle(s.Title)) {
    std::string flat = content;
    std::replace(flat.begin(), flat.end(), '\r', ' ');
    std::replace(flat.begin(), flat.end(), '\n', ' ');
    const std::string_view trimmed = base::TrimSpace(flat);
    if (!trimmed.empty()) s.Title = cutText(trimmed, kMaxTitle);
  }
  if (s.ProjectName.empty() && !s.Workdir.empty()) s.ProjectName = deriveProjectName(s.Workdir);

  Message m;
  m.ID = freeId("m_", base::UnixNanos(now), [&](const std::string& candidate) {
    for (auto r = s.Messages.rbegin(); r != s.Messages.rend(); ++r) {
      if (r->ID == candidate) return true;
    }
    return false;
  });
  m.Role = role;
  m.Content = boundMessage(content);
  m.Thought = cutText(thought, kMaxThought);
  m.ToolSteps = std::move(kept);
  m.CreatedAt = now;
  s.Messages.push_back(std::move(m));
  s.MessagesNull = false;
  if (!remoteId.empty()) s.RemoteSessionID = remoteId;
  s.UpdatedAt = now;
  it->second.encoded.clear();
  return persistLocked();
}

base::Status SessionStore::SetRemoteSessionID(std::string_view id, const std::string& remoteId) {
  if (remoteId.empty()) return base::Ok();
  base::WriterLock lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return base::Fail("session not found", base::ErrorKind::kNotFound);
  Session& s = it->second.session;
  if (s.RemoteSessionID == remoteId) return base::Ok();
  s.RemoteSessionID = remoteId;
  s.UpdatedAt = nowLocked();
  it->second.encoded.clear();
  return persistLocked();
}

void SessionStore::Delete(std::string_view id) {
  base::WriterLock lock(mu_);
  if (auto it = sessions_.find(id); it != sessions_.end()) sessions_.erase(it);
  (void)persistLocked();
}

const std::string& SessionStore::encodedLocked(Entry& e) {
  if (e.encoded.empty()) e.encoded = indentOnce(base::EncodeJsonIndented(e.session.ToJson()));
  return e.encoded;
}

base::Status SessionStore::persistLocked() {
  if (filePath_.empty()) return base::Fail("session store has no file");
  // Missing folders are made owner-only, as every folder of the data directory; existing ones
  // are left as they are.
  if (const std::string dir = dirOf(filePath_); !base::FileExists(dir)) {
    if (auto st = base::MakeDirs(dir, 0700); !st) return st;
  }

  // Each record keeps its encoded text until it changes, and the pieces go to the file as they
  // are: a write costs the file, not the JSON nor a copy of it.
  std::vector<std::string_view> pieces;
  if (sessions_.empty()) {
    pieces.push_back("[]");
  } else {
    pieces.reserve(sessions_.size() * 2 + 1);
    pieces.push_back("[\n");
    bool first = true;
    for (auto& [id, e] : sessions_) {
      if (!first) pieces.push_back(",\n");
      first = false;
      pieces.push_back(encodedLocked(e));
    }
    pieces.push_back("\n]");
  }

  if (corrupt_ && base::FileExists(filePath_)) {
    auto moved = base::MoveAside(filePath_);
    if (!moved) {
      // Writing now would destroy the old file's contents: keep the change in memory only.
      return base::Fail(
          base::Wrapf(moved.error(), "keep unreadable {}: {}", filePath_, moved.error().Message()));
    }
    base::Logf("[store] moved unreadable {} aside to {}", filePath_, *moved);
  }
  corrupt_ = false;

  // A name of this save's own, which the next start removes when this process dies mid-write.
  const std::string tmp = base::TemporaryPath(filePath_);
  ::unlink(tmp.c_str());  // never write through whatever stands there
  if (auto st = writePieces(tmp, pieces); !st) {
    ::unlink(tmp.c_str());
    return st;
  }
  const int rc = renameFn_ ? renameFn_(tmp.c_str(), filePath_.c_str())
                           : ::rename(tmp.c_str(), filePath_.c_str());
  if (rc != 0) {
    ::unlink(tmp.c_str());
    return writePieces(filePath_, pieces);
  }
  return base::Ok();
}

}  // namespace quorvane::store

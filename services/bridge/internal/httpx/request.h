#pragma once
// One HTTP request as a handler sees it.

#include <any>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "httpx/conn.h"
#include "httpx/headers.h"

namespace quorvane::httpx {

// Where a request body comes from: the connection, or memory for in-process requests.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Reads the next piece of the body; 0 at its end.
  virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
};

class Request {
 public:
  std::string method;     // as received
  std::string target;     // the request target as received ("/a%20b?x=1")
  std::string path;       // decoded path ("/a b")
  std::string rawPath;    // escaped path as received ("/a%20b")
  std::string rawQuery;   // after "?", still escaped, "" when none
  std::string proto;      // "HTTP/1.1"
  std::string host;       // the Host header (or the target's authority)
  Headers header;
  std::string remoteAddr;  // the peer address, "ip:port"
  std::shared_ptr<const ConnInfo> conn;  // never null for served requests
  base::ContextPtr ctx;    // cancelled when the client goes away or the handler returns
  int64_t contentLength = -1;  // -1 when unknown (chunked)

  // Reads the whole body, failing with kTooLarge ("http: request body too large") when it has
  // more than `limit` bytes. Sends "100 Continue" first when the client asked for it.
  base::Result<std::string> ReadBody(size_t limit);
  // Reads the next piece of the body (0 at its end).
  base::Result<size_t> ReadSome(char* buf, size_t n);

  // The value of a router pattern segment "{name}", "" when absent.
  std::string PathValue(std::string_view name) const;
  void SetPathValue(std::string name, std::string value);

  // A connection attribute (ConnInfo::attributes), "" when absent.
  std::string ConnAttribute(std::string_view key) const;

  // Values that handlers and middleware attach to this request (e.g. authentication results).
  void SetValue(int key, std::any value) { values_[key] = std::move(value); }
  template <class T>
  const T* Value(int key) const {
    auto it = values_.find(key);
    return it == values_.end() ? nullptr : std::any_cast<T>(&it->second);
  }

  // The first value of query key `key`, decoded; "" when absent.
  std::string QueryValue(std::string_view key) const;

  void SetBody(std::shared_ptr<BodySource> body) { body_ = std::move(body); }
  // Set by the server: called once before the first body read (sends "100 Continue").
  void SetBeforeFirstRead(std::function<void()> fn) { beforeFirstRead_ = std::move(fn); }

 private:
  std::shared_ptr<BodySource> body_;
  std::function<void()> beforeFirstRead_;
  std::vector<std::pair<std::string, std::string>> pathValues_;
  std::unordered_map<int, std::any> values_;
};

// Decodes %XX escapes (and, for queries, "+" as space); fails on a bad escape.
base::Result<std::string> PathUnescape(std::string_view s);
base::Result<std::string> QueryUnescape(std::string_view s);
// Parses "a=1&b=2" into pairs in order, skipping pieces that do not decode.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view rawQuery);
// Splits "host:port" / "[v6]:port"; fails when there is no port.
base::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);

}  // namespace quorvane::httpx

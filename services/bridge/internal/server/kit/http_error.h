#pragma once
// What a route handler gives back: a JSON reply for the entry to write, word that it wrote its
// reply itself (event streams), or an HttpError whose status and text the entry writes as
// {"error": text} in the route's form (sealed or plain).

#include <expected>
#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/json.h"

namespace quorvane::server {

struct HttpError {
  int status = 500;
  std::string message;
  // The catalogue's code and values of `message`, for the console's replies; null when the
  // text is not the catalogue's.
  std::shared_ptr<const base::Text> text = nullptr;
};

template <class T>
using HttpResult = std::expected<T, HttpError>;

inline std::unexpected<HttpError> HttpFail(int status, std::string message) {
  return std::unexpected(HttpError{status, std::move(message)});
}
inline std::unexpected<HttpError> HttpFail(int status, const char* message) {
  return HttpFail(status, std::string(message));
}
// The error's own text under the given status, with its code when it has one.
inline std::unexpected<HttpError> HttpFail(int status, const base::Error& err) {
  const base::Text* t = err.CodedText();
  return std::unexpected(
      HttpError{status, err.Message(), t ? std::make_shared<const base::Text>(*t) : nullptr});
}
// A catalogue text under the given status.
inline std::unexpected<HttpError> HttpFail(int status, const base::Text& text) {
  return std::unexpected(HttpError{
      status, text.message, text.Coded() ? std::make_shared<const base::Text>(text) : nullptr});
}
inline std::unexpected<HttpError> HttpFail(int status, const base::TextDef& def) {
  return HttpFail(status, base::Text(def));
}

struct Reply {
  int status = 200;
  base::Json body;
  bool written = false;  // the handler wrote the whole reply itself

  static Reply JSON(base::Json body, int status = 200) {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    return r;
  }
  static Reply Written() {
    Reply r;
    r.written = true;
    return r;
  }
};

using HandlerResult = HttpResult<Reply>;

}  // namespace quorvane::server

#pragma once
// A response writer for tests that keeps the status, headers and body of one reply.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "httpx/response_writer.h"

namespace quorvane::server::testutil {

class ReplyRecorder : public httpx::ResponseWriter {
 public:
  httpx::Headers& Header() override { return headers; }
  void WriteHeader(int s) override {
    if (status == 0) status = s;
  }
  base::Status Write(std::string_view data) override {
    if (status == 0) status = 200;
    body += data;
    return {};
  }
  base::Status Flush() override { return {}; }
  int Status() const override { return status; }
  base::Json json() const { return *base::ParseJson(body); }

  httpx::Headers headers;
  int status = 0;
  std::string body;
};

}  // namespace quorvane::server::testutil

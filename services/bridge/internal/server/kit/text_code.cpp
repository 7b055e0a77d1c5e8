#include "server/kit/text_code.h"

#include <nlohmann/json.hpp>

namespace quorvane::server {
namespace {

base::Json argsJson(const base::Text& text) {
  base::Json args = base::Json::object();
  for (const auto& a : text.args) {
    if (a.value.coded) {
      base::Json nested = base::Json::object();
      nested["code"] = a.value.coded->code;
      nested["args"] = argsJson(*a.value.coded);
      nested["text"] = a.value.text;
      args[a.name] = std::move(nested);
    } else {
      args[a.name] = a.value.text;
    }
  }
  return args;
}

}  // namespace

void PutTextCode(base::Json& obj, const base::Text& text) {
  if (!text.Coded()) return;
  obj["code"] = text.code;
  obj["args"] = argsJson(text);
}

}  // namespace quorvane::server

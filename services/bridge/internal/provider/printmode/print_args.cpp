#include "provider/printmode/print_args.h"

#include <utility>

#include "base/strings.h"

namespace quorvane::provider {
namespace {

bool isIdChar(char c, std::string_view extra) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         extra.find(c) != std::string_view::npos;
}

bool fitsCharset(std::string_view text, std::string_view extra) {
  if (text.empty() || text.size() > 128 || !isIdChar(text.front(), "")) return false;
  for (char c : text) {
    if (!isIdChar(c, extra)) return false;
  }
  return true;
}

}  // namespace

base::Status checkRemoteSessionId(std::string_view id) {
  if (!fitsCharset(id, "._:-")) {
    return base::Fail("invalid remote session id", base::ErrorKind::kInvalid);
  }
  return base::Ok();
}

base::Status checkModelId(std::string_view model) {
  if (!fitsCharset(model, "._:-/@+[]")) {
    return base::Fail("invalid model id", base::ErrorKind::kInvalid);
  }
  return base::Ok();
}

bool isReadOnlyTurn(const TurnRequest& request) {
  return base::EqualFoldASCII(base::TrimSpace(request.permissionMode), "readonly");
}

PrintArgs::PrintArgs(std::vector<std::string> leading) : args_(std::move(leading)) {}

PrintArgs& PrintArgs::options(std::initializer_list<std::string_view> options) {
  if (error_) return *this;
  for (std::string_view o : options) args_.emplace_back(o);
  return *this;
}

PrintArgs& PrintArgs::permission(const TurnRequest& request,
                                 std::initializer_list<std::string_view> readOnly,
                                 std::initializer_list<std::string_view> full) {
  return options(isReadOnlyTurn(request) ? readOnly : full);
}

PrintArgs& PrintArgs::sessionId(std::string_view option, std::string_view id) {
  if (error_ || id.empty()) return *this;
  if (auto ok = checkRemoteSessionId(id); !ok) {
    error_ = ok.error();
    return *this;
  }
  args_.emplace_back(option);
  args_.emplace_back(id);
  return *this;
}

PrintArgs& PrintArgs::model(std::string_view option, std::string_view model) {
  if (error_ || model.empty()) return *this;
  if (auto ok = checkModelId(model); !ok) {
    error_ = ok.error();
    return *this;
  }
  args_.emplace_back(option);
  args_.emplace_back(model);
  return *this;
}

PrintArgs& PrintArgs::value(std::string_view option, std::string_view value) {
  if (error_ || value.empty()) return *this;
  args_.emplace_back(option);
  args_.emplace_back(value);
  return *this;
}

base::Result<std::vector<std::string>> PrintArgs::prompt(std::string_view prompt) const {
  if (error_) return base::Fail(*error_);
  std::vector<std::string> out = args_;
  out.emplace_back("--");
  out.emplace_back(prompt);
  return out;
}

PrintArgs streamJsonPrintArgs(std::vector<std::string> leading, const TurnRequest& request) {
  PrintArgs args(std::move(leading));
  args.options({"-p", "--output-format", "stream-json", "--verbose", "--include-partial-messages"})
      .permission(request, {"--permission-mode", "plan"}, {"--dangerously-skip-permissions"})
      .sessionId("--resume", request.remoteSessionId);
  return args;
}

}  // namespace quorvane::provider

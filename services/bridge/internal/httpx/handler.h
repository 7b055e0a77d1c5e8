#pragma once

#include <functional>

#include "httpx/request.h"
#include "httpx/response_writer.h"

namespace quorvane::httpx {

using Handler = std::function<void(ResponseWriter&, Request&)>;

}  // namespace quorvane::httpx

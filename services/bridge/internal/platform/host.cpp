#include "platform/host.h"

#include <climits>
#include <unistd.h>

namespace quorvane::platform {

std::string HostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  // gethostname need not terminate a name that filled the buffer; the last byte stays 0.
  return std::string(buf);
}

}  // namespace quorvane::platform

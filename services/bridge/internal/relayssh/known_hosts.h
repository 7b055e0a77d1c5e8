#pragma once
// The bridge's own trust store of relay host keys, `ssh_known_hosts.json` in the data
// directory: one object, address ("host:port", "[v6]:port", lower case) -> the host key's
// SHA-256 fingerprint. A host's first key is trusted and recorded; a later different key is
// refused. Entries are only ever added (the user removes one by hand). OpenSSH's own
// known_hosts files are never read or written.

#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvane::relayssh {

// "<home>/.quorvane/ssh_known_hosts.json", or an error when the home folder is unknown.
base::Result<std::string> knownHostsPath();

enum class HostKeyTrust {
  kKnown,     // the stored fingerprint matched
  kRecorded,  // a new host: its fingerprint was added to the store
};

// The check given every connection, right after the key exchange and before any log-in.
// Store access is serialised process-wide, so that concurrent first contacts never lose an
// entry. A store that exists but cannot be read or parsed refuses every key.
base::Result<HostKeyTrust> tofuHostKeyCallback(std::string_view dialledAddress,
                                               std::string_view fingerprint,
                                               const std::string& storePath);

}  // namespace quorvane::relayssh

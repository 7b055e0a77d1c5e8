#pragma once
// The install catalog: one fixed row per built-in agent saying how its command-line program is
// installed, which npm package it is, how a user logs in and how its desktop app is installed.

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/sources.h"

namespace quorvane::provider {

// One catalog row. All fields are text.
struct InstallSpec {
  std::string id;             // the agent id, lower case
  std::string installMethod;  // "npm" or "script"
  std::string packageName;
  std::string homepage;     // the vendor's page for a download by hand
  std::string installHint;  // the command that installs the command-line program
  std::string loginHint;    // the command a user runs to log in or start the agent
  std::string desktopWingetId;
  std::string desktopFeedUrl;

  // Keys id, installMethod (always), then the others left out when empty.
  base::Json ToJson() const;

  bool operator==(const InstallSpec&) const = default;
};

// The hosts of the catalog's addresses (all "https://"), from the sources settings; the paths
// are fixed.
using CatalogHosts = base::CatalogHosts;

// The catalog row of an agent id (trimmed, any letter case); nothing for an id without a row.
// The rows are those of the catalog hosts of the sources in force (base::Sources()); a row
// handed out never changes and stays valid.
const InstallSpec* LookupInstallSpec(std::string_view id);

// The six rows built with the given hosts, in catalog order: codex, claude, opencode,
// antigravity, dsh, workbuddy.
std::vector<InstallSpec> BuildInstallCatalog(const CatalogHosts& hosts);

}  // namespace quorvane::provider

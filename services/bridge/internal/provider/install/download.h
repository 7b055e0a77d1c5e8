#pragma once
// Streaming downloads with progress lines and a SHA-256 of what was written, for the managed
// runtimes' installers.

#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace quorvane::provider {

// One finished, human-readable progress line. May be empty (then nothing is sent).
using ProgressFunc = std::function<void(const base::Text& line)>;

// GETs `url` (the timing table's runtimeDownloadTimeout, 300 s, for the whole request; redirects
// followed to https only) into `dest` (created or truncated, 0600, never through a link) through
// one 64 KiB buffer, hashing as it writes, and gives the SHA-256 as 64 lowercase hex digits.
// With a stated length and a callback, progress lines "下载中 %d%% (%.1f / %.1f MB)" after a
// piece that reaches 15 points past the last line (the first at 5 % or more) and at 100 %; none
// without a stated length.
// Failures: the request's own error; "下载失败 (HTTP %d)"; "无法写入临时文件，请检查安装目录权限或磁盘空间: %w";
// "写入磁盘失败（磁盘空间可能不足）: %w"; "下载中断（网络不稳定或代理断开）: %w" (the transfer
// broke off after the reply began); the context's own error when it ended. `dest` is not
// deleted here.
base::Result<std::string> downloadWithProgress(const base::ContextPtr& ctx, const std::string& url,
                                               const std::string& dest,
                                               const ProgressFunc& progress);

}  // namespace quorvane::provider

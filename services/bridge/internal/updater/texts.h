#pragma once
// The texts of updates, the bridge's own and the relays': the release check, the download and
// its checks, and the update routes' answers. They are the system's own words (Chinese), each
// with a stable code and named fields; the console words them from its row of the code
// (i18n/rows_codes.js).

#include "base/text.h"

namespace quorvane::updater::texts {

// The release check and its proxy prefix.
inline constexpr base::TextDef kBadProxy{"update.badProxy", "加速代理地址无效：仅允许 https:// 公网域名"};
inline constexpr base::TextDef kLocalProxyName{"update.localProxyName", "加速代理地址不允许指向本机或内网域名"};
inline constexpr base::TextDef kLocalProxyIP{"update.localProxyIP", "加速代理地址不允许指向本机或内网 IP"};
inline constexpr base::TextDef kCheckFailed{"update.checkFailed", "检查最新版本失败: {cause}"};
inline constexpr base::TextDef kBadReleaseReply{"update.badReleaseReply", "解析版本信息失败 (HTTP {status})"};

// The self-update's download.
inline constexpr base::TextDef kAssetDownloadStatus{"update.assetDownloadStatus", "下载失败 (HTTP {status}): {url}"};
inline constexpr base::TextDef kDownloadTooSmall{"update.downloadTooSmall", "下载文件异常过小 ({size} bytes)"};
inline constexpr base::TextDef kNoAssetHash{"update.noAssetHash", "版本清单缺少 {asset} 的有效 SHA-256 校验值，已拒绝覆盖（安全保护）"};
inline constexpr base::TextDef kHashMismatch{"update.hashMismatch", "SHA-256 校验失败，已取消覆盖"};

// The update routes.
inline constexpr base::TextDef kUpdateBusy{"update.busy", "已有更新正在进行"};
inline constexpr base::TextDef kNoRelay{"update.noRelay", "未指定可用的云端 Relay"};
inline constexpr base::TextDef kRelayUpdateFailed{"update.relayUpdateFailed", "中继更新失败，请确认服务器已升级至 Quorvane Relay v0.6.0+"};
inline constexpr base::TextDef kUpdatedRestarting{"update.updatedRestarting", "Bridge 已强制覆盖更新至 {version}，正在自动重启..."};
inline constexpr base::TextDef kRelayConnectFailed{"update.relayConnectFailed", "连接中继失败: {cause}"};

}  // namespace quorvane::updater::texts

#pragma once
// The texts of updates, the bridge's own and the relays': the release check, the download and
// its checks, and the update routes' answers. They are the system's own words (Chinese); the
// console's English page looks each one up in its dictionary (i18n/rows_bridge.js), so a text
// reworded here needs its row there as well.

namespace quorvane::updater::texts {

// The release check and its proxy prefix.
inline constexpr char kBadProxy[] = "加速代理地址无效：仅允许 https:// 公网域名";
inline constexpr char kLocalProxyName[] = "加速代理地址不允许指向本机或内网域名";
inline constexpr char kLocalProxyIP[] = "加速代理地址不允许指向本机或内网 IP";
inline constexpr char kCheckFailed[] = "检查最新版本失败: {}";
inline constexpr char kBadReleaseReply[] = "解析版本信息失败 (HTTP {})";

// The self-update's download.
inline constexpr char kAssetDownloadStatus[] = "下载失败 (HTTP {}): {}";
inline constexpr char kDownloadTooSmall[] = "下载文件异常过小 ({} bytes)";
inline constexpr char kNoAssetHash[] = "版本清单缺少 {} 的有效 SHA-256 校验值，已拒绝覆盖（安全保护）";
inline constexpr char kHashMismatch[] = "SHA-256 校验失败，已取消覆盖";

// The update routes.
inline constexpr char kUpdateBusy[] = "已有更新正在进行";
inline constexpr char kNoRelay[] = "未指定可用的云端 Relay";
inline constexpr char kRelayUpdateFailed[] = "中继更新失败，请确认服务器已升级至 Quorvane Relay v0.6.0+";
inline constexpr char kUpdatedRestarting[] = "Bridge 已强制覆盖更新至 {}，正在自动重启...";
inline constexpr char kRelayConnectFailed[] = "连接中继失败: ";

}  // namespace quorvane::updater::texts

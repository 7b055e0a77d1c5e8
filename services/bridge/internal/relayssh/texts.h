#pragma once
// The texts of the relay's SSH panel: the local key pair, the host fingerprints, the service
// actions and what their commands echo on the server. They are the system's own words
// (Chinese); the console's English page looks each one up in its dictionary
// (i18n/rows_bridge.js), so a text reworded here needs its row there as well. The echoed texts
// stand inside double quotes of a shell command: none may hold `"`, `$`, `` ` `` or `\`.

namespace quorvane::relayssh::texts {

// The local key pair. A key file's failure names its step and its kind:
// "<step> <kind>文件 <path> 失败: <cause>".
inline constexpr char kNoHome[] = "无法定位用户主目录";
inline constexpr char kKeyGenFailed[] = "生成 Ed25519 密钥失败";
inline constexpr char kKeyDirFailed[] = "创建密钥目录 {} 失败: {}";
inline constexpr char kPrivateKeyUnreadable[] = "私钥文件 {} 已存在但无法读取（可能带口令加密或格式不受支持），已拒绝覆盖";
inline constexpr char kPublicKeyOrphan[] = "公钥文件 {} 已存在而对应的私钥不存在，已拒绝覆盖";
inline constexpr char kKeyFileCreateFailed[] = "创建{}文件 {} 失败: {}";
inline constexpr char kKeyFileStepFailed[] = "{} {}文件 {} 失败: {}";
inline constexpr char kKeyFileWriteFailed[] = "写入{}文件 {} 失败: {}";
inline constexpr char kStepSet[] = "设置";
inline constexpr char kStepWrite[] = "写入";
inline constexpr char kPrivateKeyKind[] = "私钥";
inline constexpr char kPublicKeyKind[] = "公钥";
inline constexpr char kPrivateKeyReadFailed[] = "无法读取私钥 {}：{}";
inline constexpr char kPrivateKeyParseFailed[] = "解析私钥失败（不支持带口令加密的私钥，请使用无口令专钥）：{}";

// Host fingerprints.
inline constexpr char kKnownHostsReadFailed[] = "读取 SSH 主机指纹库 {} 失败: {}";
inline constexpr char kKnownHostsNotObject[] = "SSH 主机指纹库 {} 不是有效的 JSON 对象，请修复或删除后重试";
inline constexpr char kKnownHostsBadEntry[] = "SSH 主机指纹库 {} 中 {} 的记录无效，请修复或删除后重试";
inline constexpr char kKnownHostsNoHome[] = "无法定位用户主目录，无法校验 SSH 主机指纹";
inline constexpr char kHostKeyChanged[] =
    "SSH 主机指纹变更（疑似中间人攻击或重装了服务器）：{} 期望 {}，实际 {}；若确认是自己重装了 "
    "VPS，请删除 {} 中对应记录后重试";
inline constexpr char kHostKeyRecordFailed[] = "记录 SSH 主机指纹失败: {}";

// Service actions and their commands.
inline constexpr char kNoSSHHost[] = "未提供 SSH 主机地址，请先填写中继地址或 SSH 主机 IP";
inline constexpr char kDeployHashMissing[] = "版本清单缺少 install-relay-ubuntu.sh 的有效 SHA-256 校验值，已拒绝部署（安全保护）";
inline constexpr char kUnsupportedAction[] = "不支持的运维动作: ";
inline constexpr char kScriptHashMissing[] = "版本清单缺少 {} 的 SHA-256 校验值";
inline constexpr char kScriptHashInvalid[] = "版本清单中 {} 的 SHA-256 校验值无效";
inline constexpr char kScriptHashUnavailable[] = "无法获取安装脚本的 SHA-256 校验值，已拒绝部署: {}";
inline constexpr char kSSHTimedOut[] = "SSH 执行超时 ({})";
inline constexpr char kOutputCut[] = "[输出过长，仅保留最后 1 MiB]\n";
// Echoed by the commands on the server.
inline constexpr char kEchoScriptHashRefused[] = "安装脚本 SHA-256 校验失败，已拒绝执行";
inline constexpr char kEchoNoRelayLog[] = "未找到 quorvane-relay 日志";
inline constexpr char kEchoKeyLoginOK[] = "SSH 免密握手成功: ";
inline constexpr char kEchoKeyLoginVerified[] = "免密验证通过: ";

}  // namespace quorvane::relayssh::texts

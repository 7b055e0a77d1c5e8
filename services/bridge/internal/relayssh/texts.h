#pragma once
// The texts of the relay's SSH panel: the local key pair, the host fingerprints, the service
// actions and what their commands echo on the server. They are the system's own words
// (Chinese). Each that the bridge itself reports has a stable code and named fields, and the
// console words it from its row of the code (i18n/rows_codes.js); the echoed texts come back as
// the server's output: the log-in checks, which have codes, are found in it again and listed with
// their codes beside the output, the others the console's English page looks up in its
// dictionary (i18n/rows_bridge.js). The echoed texts stand inside double quotes of a shell
// command: none may hold `"`, `$`, `` ` `` or `\` (a field's value, filled in by the server,
// is a shell expansion).

#include "base/text.h"

namespace quorvane::relayssh::texts {

// The local key pair. A key file's failure names its step and its kind:
// "<step> <kind>文件 <path> 失败: <cause>".
inline constexpr base::TextDef kNoHome{"relayHost.noHome", "无法定位用户主目录"};
inline constexpr base::TextDef kKeyGenFailed{"relayHost.keyGenFailed", "生成 Ed25519 密钥失败"};
inline constexpr base::TextDef kKeyDirFailed{"relayHost.keyDirFailed", "创建密钥目录 {path} 失败: {cause}"};
inline constexpr base::TextDef kPrivateKeyUnreadable{"relayHost.privateKeyUnreadable", "私钥文件 {path} 已存在但无法读取（可能带口令加密或格式不受支持），已拒绝覆盖"};
inline constexpr base::TextDef kPublicKeyOrphan{"relayHost.publicKeyOrphan", "公钥文件 {path} 已存在而对应的私钥不存在，已拒绝覆盖"};
inline constexpr base::TextDef kKeyFileCreateFailed{"relayHost.keyFileCreateFailed", "创建{kind}文件 {path} 失败: {cause}"};
inline constexpr base::TextDef kKeyFileStepFailed{"relayHost.keyFileStepFailed", "{step} {kind}文件 {path} 失败: {cause}"};
inline constexpr base::TextDef kKeyFileWriteFailed{"relayHost.keyFileWriteFailed", "写入{kind}文件 {path} 失败: {cause}"};
inline constexpr base::TextDef kStepSet{"relayHost.stepSet", "设置"};
inline constexpr base::TextDef kStepWrite{"relayHost.stepWrite", "写入"};
inline constexpr base::TextDef kPrivateKeyKind{"relayHost.privateKeyKind", "私钥"};
inline constexpr base::TextDef kPublicKeyKind{"relayHost.publicKeyKind", "公钥"};
inline constexpr base::TextDef kPrivateKeyReadFailed{"relayHost.privateKeyReadFailed", "无法读取私钥 {path}：{cause}"};
inline constexpr base::TextDef kPrivateKeyParseFailed{"relayHost.privateKeyParseFailed", "解析私钥失败（不支持带口令加密的私钥，请使用无口令专钥）：{cause}"};

// Host fingerprints.
inline constexpr base::TextDef kKnownHostsReadFailed{"relayHost.knownHostsReadFailed", "读取 SSH 主机指纹库 {path} 失败: {cause}"};
inline constexpr base::TextDef kKnownHostsNotObject{"relayHost.knownHostsNotObject", "SSH 主机指纹库 {path} 不是有效的 JSON 对象，请修复或删除后重试"};
inline constexpr base::TextDef kKnownHostsBadEntry{"relayHost.knownHostsBadEntry", "SSH 主机指纹库 {path} 中 {host} 的记录无效，请修复或删除后重试"};
inline constexpr base::TextDef kKnownHostsNoHome{"relayHost.knownHostsNoHome", "无法定位用户主目录，无法校验 SSH 主机指纹"};
inline constexpr base::TextDef kHostKeyChanged{"relayHost.hostKeyChanged", "SSH 主机指纹变更（疑似中间人攻击或重装了服务器）：{host} 期望 {expected}，实际 {actual}；若确认是自己重装了 VPS，请删除 {path} 中对应记录后重试"};
inline constexpr base::TextDef kHostKeyRecordFailed{"relayHost.hostKeyRecordFailed", "记录 SSH 主机指纹失败: {cause}"};

// Service actions and their commands.
inline constexpr base::TextDef kNoSSHHost{"relayHost.noSSHHost", "未提供 SSH 主机地址，请先填写中继地址或 SSH 主机 IP"};
inline constexpr base::TextDef kDeployHashMissing{"relayHost.deployHashMissing", "版本清单缺少 install-relay-ubuntu.sh 的有效 SHA-256 校验值，已拒绝部署（安全保护）"};
inline constexpr base::TextDef kUnsupportedAction{"relayHost.unsupportedAction", "不支持的运维动作: {action}"};
inline constexpr base::TextDef kScriptHashMissing{"relayHost.scriptHashMissing", "版本清单缺少 {script} 的 SHA-256 校验值"};
inline constexpr base::TextDef kScriptHashInvalid{"relayHost.scriptHashInvalid", "版本清单中 {script} 的 SHA-256 校验值无效"};
inline constexpr base::TextDef kScriptHashUnavailable{"relayHost.scriptHashUnavailable", "无法获取安装脚本的 SHA-256 校验值，已拒绝部署: {cause}"};
inline constexpr base::TextDef kSSHTimedOut{"relayHost.sshTimedOut", "SSH 执行超时 ({limit})"};
inline constexpr char kOutputCut[] = "[输出过长，仅保留最后 1 MiB]\n";
// Echoed by the commands on the server.
inline constexpr char kEchoScriptHashRefused[] = "安装脚本 SHA-256 校验失败，已拒绝执行";
inline constexpr char kEchoNoRelayLog[] = "未找到 quorvane-relay 日志";
// The log-in checks, whose {login} the server fills in; the bridge finds their lines in the output
// again and gives the console their codes.
inline constexpr base::TextDef kEchoKeyLoginOK{"relayHost.keyLoginOK", "SSH 免密握手成功: {login}"};
inline constexpr base::TextDef kEchoKeyLoginVerified{"relayHost.keyLoginVerified", "免密验证通过: {login}"};

}  // namespace quorvane::relayssh::texts

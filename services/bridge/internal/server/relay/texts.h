#pragma once
// The texts of relay management: the probe's diagnoses, the profiles' checks and the SSH
// panel's outcomes. They are the system's own words (Chinese); the console's English page looks
// each plain one up in its dictionary (i18n/rows_bridge.js), so a text reworded here needs its
// row there as well. The probe's diagnoses and the SSH panel's replies give a code and named fields ("{cause}") instead: the
// console words them from its row of the code (i18n/rows_codes.js); so do the notes joined to a
// command's output, which the reply lists with their codes beside the output.

#include "base/text.h"

namespace quorvane::server::texts {

// The probe's diagnoses of a relay address, each with its code (the first also refuses a relay
// profile without an address).
inline constexpr base::TextDef kRelayURLRequired{"relay.urlRequired", "中继地址不能为空"};
inline constexpr base::TextDef kRelayURLInvalid{"relay.urlInvalid", "地址格式错误，需以 http:// 或 https:// 开头"};
inline constexpr base::TextDef kRelayUnreachable{"relay.unreachable", "无法连接中继（请检查 IP、端口与云服务器防火墙）"};
inline constexpr base::TextDef kRelayNotRelay{"relay.notRelay", "目标端口不是 Quorvane Relay 服务"};
inline constexpr base::TextDef kRelayNoSecret{"relay.noSecret", "服务在线（未填口令，无法校验 Secret 与查询节点）"};
inline constexpr base::TextDef kRelayNodesFailed{"relay.nodesFailed", "健康检查通过，但节点探测超时"};
inline constexpr base::TextDef kRelayBadSecret{"relay.badSecret", "口令（Secret）错误，服务器拒绝鉴权 (HTTP 403)"};
inline constexpr base::TextDef kRelayLegacy{"relay.legacy", "中继在线但版本偏旧（建议更新至 v0.7.0+ 支持节点与状态查询）"};
inline constexpr base::TextDef kRelayOK{"relay.ok", "连接正常，口令校验通过"};

// Relay profiles.
inline constexpr char kRelayUnknownProfile[] = "未找到该中继配置";
inline constexpr char kRelaySecretControlChars[] = "中继密钥不能包含控制字符";

// The SSH panel.
inline constexpr base::TextDef kSSHHostTrusted{"relayHost.hostTrusted", "首次连接 {address}，已信任并记录其主机指纹 {fingerprint}"};
inline constexpr base::TextDef kSSHPasswordRequired{"relayHost.passwordRequired", "请输入一次性 SSH 登录密码（仅本次安装公钥，不保存）"};
inline constexpr base::TextDef kSSHKeyGenFailed{"relayHost.localKeyGenFailed", "自动生成本地密钥失败: {cause}"};
inline constexpr base::TextDef kSSHKeyInstallFailed{"relayHost.keyInstallFailed", "密码登录或写入公钥失败: {cause}"};
inline constexpr base::TextDef kSSHLocalKeyFailed{"relayHost.localKeyCheckFailed", "公钥已写入服务器，但本地私钥校验失败: {cause}"};
inline constexpr base::TextDef kSSHRetestFailed{
    "relayHost.keyRetestFailed",
    "公钥已写入 ~/.ssh/authorized_keys，但免密复测失败（请检查服务器 sshd_config 是否启用 "
    "PubkeyAuthentication）: {cause}"};
// A key failure that asks for a key first.
inline constexpr base::TextDef kSSHKeyFirstHint{"relayHost.keyFirstHint", "{cause}（请先点击「一键生成密钥」或「配置免密」）"};

}  // namespace quorvane::server::texts

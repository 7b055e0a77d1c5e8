#pragma once
// The pairing's answers to a phone that the bridge refuses or cannot pair. They are the system's
// own words (Chinese) and go to the phone only.

namespace quorvane::security::texts {

inline constexpr char kCodeExpired[] = "配对码已过期，请在电脑端刷新配对码";
inline constexpr char kCodeInvalid[] = "配对码无效";
inline constexpr char kProofInvalid[] = "密钥校验签名失败";
inline constexpr char kSaveFailed[] = "保存配对设备失败";
inline constexpr char kKeyAgreementFailed[] = "密钥协商失败: {}";

}  // namespace quorvane::security::texts

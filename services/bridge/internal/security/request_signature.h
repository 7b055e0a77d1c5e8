#pragma once
// Signed device requests: the text a device signs with its shared key, the check of the
// signature header against it, and the associated data that binds every envelope of a request to
// its device, time stamp, method and path.
//
// Signing text: METHOD "\n" PATH "\n" TS "\n" NONCE, no line feed at the end; PATH is the decoded
// path followed by "?" and the raw query when the request has one. Devices that send
// X-Quorvane-Sig-Ver "2" always sign the query; older ones may have signed the path alone. The
// version header itself is not signed, so a device once seen signing version 2 is held to it.

#include <string>
#include <string_view>

namespace quorvane::security {

// The five signing headers, each trimmed of surrounding white space.
struct SignedHeaders {
  std::string device;  // X-Quorvane-Device
  std::string ts;      // X-Quorvane-Ts
  std::string nonce;   // X-Quorvane-Nonce
  std::string sig;     // X-Quorvane-Sig
  std::string sigVer;  // X-Quorvane-Sig-Ver
};

// Trims each value as the bridge reads it.
SignedHeaders TrimSignedHeaders(std::string_view device, std::string_view ts,
                                std::string_view nonce, std::string_view sig,
                                std::string_view sigVer);

std::string SigningText(std::string_view method, std::string_view path, std::string_view rawQuery,
                        std::string_view ts, std::string_view nonce, bool withQuery = true);

// True when `h.sig` is the proof of the signing text under `key`. A request with a query whose
// version is not "2" is also accepted when the signature covers the path alone, unless
// `pathOnlyAllowed` is false: the version header is not signed, so a device known to sign
// version 2 must never be judged by the older form (its query could be added or changed).
bool VerifyRequestSignature(std::string_view key, std::string_view method, std::string_view path,
                            std::string_view rawQuery, const SignedHeaders& h,
                            bool pathOnlyAllowed = true);

// "device|ts|method|path" (the query never takes part).
std::string RequestAAD(std::string_view device, std::string_view ts, std::string_view method,
                       std::string_view path);

}  // namespace quorvane::security

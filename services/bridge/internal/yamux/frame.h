#pragma once
// The frame header of the multiplexer: 12 bytes in network order (version, type, flags, stream
// id, length). Data frames carry `length` payload bytes; for the other types the length is a
// value of its own (a window delta, a ping's opaque value, a go-away code).

#include <cstddef>
#include <cstdint>
#include <string>

namespace quorvane::yamux {

inline constexpr size_t kHeaderSize = 12;
inline constexpr uint8_t kProtoVersion = 0;

enum class FrameType : uint8_t { kData = 0, kWindowUpdate = 1, kPing = 2, kGoAway = 3 };

inline constexpr uint16_t kFlagSYN = 0x1;
inline constexpr uint16_t kFlagACK = 0x2;
inline constexpr uint16_t kFlagFIN = 0x4;
inline constexpr uint16_t kFlagRST = 0x8;

enum class GoAwayCode : uint32_t { kNormal = 0, kProtocolError = 1, kInternalError = 2 };

// Every stream starts with this receive window on both sides.
inline constexpr uint32_t kInitialStreamWindow = 256 * 1024;

struct FrameHeader {
  uint8_t version = kProtoVersion;
  uint8_t type = 0;
  uint16_t flags = 0;
  uint32_t streamID = 0;
  uint32_t length = 0;
};

void EncodeHeader(const FrameHeader& h, char out[kHeaderSize]);
FrameHeader DecodeHeader(const char in[kHeaderSize]);
// The 12 header bytes as a string (tests and control frames).
std::string HeaderBytes(FrameType type, uint16_t flags, uint32_t streamID, uint32_t length);

}  // namespace quorvane::yamux

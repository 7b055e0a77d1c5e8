#include "yamux/frame.h"

namespace quorvane::yamux {
namespace {

void put16(char* p, uint16_t v) {
  p[0] = static_cast<char>(v >> 8);
  p[1] = static_cast<char>(v);
}
void put32(char* p, uint32_t v) {
  p[0] = static_cast<char>(v >> 24);
  p[1] = static_cast<char>(v >> 16);
  p[2] = static_cast<char>(v >> 8);
  p[3] = static_cast<char>(v);
}
uint16_t get16(const char* p) {
  auto u = reinterpret_cast<const unsigned char*>(p);
  return static_cast<uint16_t>((u[0] << 8) | u[1]);
}
uint32_t get32(const char* p) {
  auto u = reinterpret_cast<const unsigned char*>(p);
  return (uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | uint32_t{u[3]};
}

}  // namespace

void EncodeHeader(const FrameHeader& h, char out[kHeaderSize]) {
  out[0] = static_cast<char>(h.version);
  out[1] = static_cast<char>(h.type);
  put16(out + 2, h.flags);
  put32(out + 4, h.streamID);
  put32(out + 8, h.length);
}

FrameHeader DecodeHeader(const char in[kHeaderSize]) {
  FrameHeader h;
  h.version = static_cast<uint8_t>(in[0]);
  h.type = static_cast<uint8_t>(in[1]);
  h.flags = get16(in + 2);
  h.streamID = get32(in + 4);
  h.length = get32(in + 8);
  return h;
}

std::string HeaderBytes(FrameType type, uint16_t flags, uint32_t streamID, uint32_t length) {
  std::string out(kHeaderSize, '\0');
  EncodeHeader({kProtoVersion, static_cast<uint8_t>(type), flags, streamID, length}, out.data());
  return out;
}

}  // namespace quorvane::yamux

#include "discovery/dsh_zstd.h"

#include <algorithm>
#include <string>

#include <zstd.h>

namespace quorvane::discovery {

struct ZstdLineDecoder::Ctx {
  ZSTD_DCtx* dctx = nullptr;
  std::string out;
  ~Ctx() { ZSTD_freeDCtx(dctx); }
};

base::Result<std::unique_ptr<ZstdLineDecoder>> ZstdLineDecoder::Create(size_t maxLine,
                                                                        LineSplitter::OnLine onLine) {
  auto ctx = std::make_unique<Ctx>();
  ctx->dctx = ZSTD_createDCtx();
  if (ctx->dctx == nullptr) return base::Fail("zstd: cannot create a decoder");
  ctx->out.resize(ZSTD_DStreamOutSize());
  return std::unique_ptr<ZstdLineDecoder>(
      new ZstdLineDecoder(std::move(ctx), maxLine, std::move(onLine)));
}

base::Result<int64_t> ZstdDecodedSize(const OpenFile& file, int64_t limit) {
  constexpr size_t kChunk = 64 << 10;
  struct Decoder {
    ZSTD_DCtx* dctx = ZSTD_createDCtx();
    std::string out = std::string(ZSTD_DStreamOutSize(), '\0');
    ~Decoder() { ZSTD_freeDCtx(dctx); }
  } ctx;
  if (ctx.dctx == nullptr) return base::Fail("zstd: cannot create a decoder");
  int64_t decoded = 0;
  const int64_t size = file.stat().size;
  for (int64_t offset = 0; offset < size && decoded <= limit;) {
    auto chunk = file.ReadAt(offset, static_cast<size_t>(std::min<int64_t>(kChunk, size - offset)));
    if (!chunk || chunk->empty()) break;
    offset += static_cast<int64_t>(chunk->size());
    ZSTD_inBuffer in{chunk->data(), chunk->size(), 0};
    for (;;) {
      ZSTD_outBuffer out{ctx.out.data(), ctx.out.size(), 0};
      const size_t ret = ZSTD_decompressStream(ctx.dctx, &out, &in);
      if (ZSTD_isError(ret)) return decoded;
      decoded += static_cast<int64_t>(out.pos);
      if (decoded > limit) return decoded;
      if (in.pos >= in.size && out.pos < out.size) break;
    }
  }
  return decoded;
}

ZstdLineDecoder::ZstdLineDecoder(std::unique_ptr<Ctx> ctx, size_t maxLine,
                                 LineSplitter::OnLine onLine)
    : ctx_(std::move(ctx)), lines_(maxLine, std::move(onLine)) {}

ZstdLineDecoder::~ZstdLineDecoder() = default;

bool ZstdLineDecoder::Feed(std::string_view compressed) {
  if (damaged_ || stopped_) return false;
  ZSTD_inBuffer in{compressed.data(), compressed.size(), 0};
  // A frame's end resets the decoder for the next frame by itself, so joined frames read as
  // one stream. A full output buffer may leave decoded bytes inside: call again until it is not.
  for (;;) {
    ZSTD_outBuffer out{ctx_->out.data(), ctx_->out.size(), 0};
    const size_t ret = ZSTD_decompressStream(ctx_->dctx, &out, &in);
    if (ZSTD_isError(ret)) {
      damaged_ = true;
      return false;
    }
    std::string_view got(ctx_->out.data(), out.pos);
    if (maxDecoded_ >= 0 && decoded_ + static_cast<int64_t>(got.size()) > maxDecoded_) {
      got = got.substr(0, static_cast<size_t>(maxDecoded_ - decoded_));
      cut_ = true;
    }
    decoded_ += static_cast<int64_t>(got.size());
    if (!got.empty() && !lines_.Feed(got)) {
      stopped_ = true;
      return false;
    }
    if (cut_) {
      stopped_ = true;
      return false;
    }
    if (in.pos >= in.size && out.pos < out.size) return true;
  }
}

void ZstdLineDecoder::Finish() {
  if (stopped_) return;
  if (!lines_.Finish()) stopped_ = true;
}

}  // namespace quorvane::discovery

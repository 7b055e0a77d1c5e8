#include "discovery/dsh_zstd.h"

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
    if (out.pos > 0 && !lines_.Feed(std::string_view(ctx_->out.data(), out.pos))) {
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

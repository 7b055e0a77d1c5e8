#pragma once
// Lines of a Zstandard stream: the compressed bytes go in as they are read, the decompressed
// lines come out through a LineSplitter. One or more frames one after another decode as one
// stream; damaged data ends the stream, and the lines decoded before the damage stand.

#include <cstddef>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "discovery/line_file.h"

namespace quorvane::discovery {

class ZstdLineDecoder {
 public:
  // Fails only when the decoder cannot be made.
  static base::Result<std::unique_ptr<ZstdLineDecoder>> Create(size_t maxLine,
                                                               LineSplitter::OnLine onLine);
  ~ZstdLineDecoder();
  ZstdLineDecoder(const ZstdLineDecoder&) = delete;
  ZstdLineDecoder& operator=(const ZstdLineDecoder&) = delete;

  // Decompresses `compressed` and hands on every complete line. False once the data turned out
  // damaged or the callback asked to stop; later calls then do nothing.
  bool Feed(std::string_view compressed);
  // Ends the stream: a last line without "\n" (also one cut off by damage) is handed on, unless
  // the callback asked to stop.
  void Finish();
  // The data was not a valid stream (a frame cut short at the end is not counted here).
  bool damaged() const { return damaged_; }

 private:
  struct Ctx;
  ZstdLineDecoder(std::unique_ptr<Ctx> ctx, size_t maxLine, LineSplitter::OnLine onLine);
  std::unique_ptr<Ctx> ctx_;
  LineSplitter lines_;
  bool damaged_ = false;
  bool stopped_ = false;
};

}  // namespace quorvane::discovery

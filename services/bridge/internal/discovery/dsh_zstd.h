#pragma once
// Lines of a Zstandard stream: the compressed bytes go in as they are read, the decompressed
// lines come out through a LineSplitter. One or more frames one after another decode as one
// stream; damaged data ends the stream, and the lines decoded before the damage stand.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "discovery/line_file.h"

namespace quorvane::discovery {

// How many bytes the Zstandard data of `file` (up to the size its fstat reported) decodes to,
// counted only up to `limit` + 1: nothing is kept, so a small file that expands to gigabytes is
// told from one within the limit quickly. Damaged data ends the count as it ends a reading.
base::Result<int64_t> ZstdDecodedSize(const OpenFile& file, int64_t limit);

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
  // the callback asked to stop or the bound was reached.
  void Finish();
  // Hands on no more than `bytes` decompressed bytes: the stream stops there, as when the
  // callback asks to stop, and the line they cut off is dropped.
  void StopAfter(int64_t bytes) { maxDecoded_ = bytes; }
  // The bound of StopAfter was reached.
  bool cut() const { return cut_; }
  // The data was not a valid stream (a frame cut short at the end is not counted here).
  bool damaged() const { return damaged_; }

 private:
  struct Ctx;
  ZstdLineDecoder(std::unique_ptr<Ctx> ctx, size_t maxLine, LineSplitter::OnLine onLine);
  std::unique_ptr<Ctx> ctx_;
  LineSplitter lines_;
  bool damaged_ = false;
  bool stopped_ = false;
  bool cut_ = false;
  int64_t maxDecoded_ = -1;  // none
  int64_t decoded_ = 0;
};

}  // namespace quorvane::discovery

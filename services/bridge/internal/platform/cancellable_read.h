#pragma once
// Reading a descriptor that may stay silent for the life of the process (standard input of a
// terminal) without keeping its reader past the end of its owner: each read waits for data or
// for the end of a context, whichever comes first.

#include <cstddef>
#include <memory>

#include "base/context.h"
#include "base/error.h"

namespace quorvane::platform {

class CancellableReader {
 public:
  // A reader of `fd` (not owned) that gives up once `ctx` ends.
  static base::Result<std::unique_ptr<CancellableReader>> Open(int fd, base::ContextPtr ctx);
  ~CancellableReader();
  CancellableReader(const CancellableReader&) = delete;
  CancellableReader& operator=(const CancellableReader&) = delete;

  // The number of bytes read into `buf` (0 at the end of the input); the context's error once
  // it has ended, or the read's error.
  base::Result<size_t> Read(char* buf, size_t size);

 private:
  struct Private {};

 public:
  CancellableReader(Private, int fd, int wakeFd, base::ContextPtr ctx);

 private:
  int fd_;
  int wakeFd_;  // an eventfd made readable when the context ends
  base::ContextPtr ctx_;
  uint64_t onDone_ = 0;
};

}  // namespace quorvane::platform

// Copying one stream into another: one buffer, one read then one write at a time, so the reader is held
// back exactly as long as the writer is (backpressure both ways) and memory per copy is the buffer.
#pragma once

#include "async/stream.h"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace async {

struct CopyResult {
  error_code ec;            // empty when the source ended normally (eof)
  std::size_t bytes = 0;    // copied
  bool write_failed = false;  // the error came from the destination
};

inline constexpr std::size_t kCopyBufferSize = 64 * 1024;

// Copies until the source ends or either side fails. `counted`, when given, gains what each write
// delivered as it goes, so that others can read the progress of a copy that is still running.
inline asio::awaitable<CopyResult> copy(Stream& from, Stream& to, std::size_t buffer_size = kCopyBufferSize,
                                        std::atomic<std::uint64_t>* counted = nullptr) {
  std::unique_ptr<char[]> buf(new char[buffer_size]);
  CopyResult result;
  for (;;) {
    auto r = co_await from.read_some(asio::buffer(buf.get(), buffer_size));
    if (r.bytes > 0) {
      auto w = co_await to.write_one(asio::buffer(buf.get(), r.bytes));
      result.bytes += w.bytes;
      if (counted) counted->fetch_add(w.bytes, std::memory_order_relaxed);
      if (w.ec) {
        result.ec = w.ec;
        result.write_failed = true;
        co_return result;
      }
    }
    if (r.ec) {
      if (r.ec != asio::error::eof) result.ec = r.ec;
      co_return result;
    }
  }
}

}  // namespace async

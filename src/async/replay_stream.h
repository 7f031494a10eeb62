// A stream that serves bytes already read from another stream before reading on from it: what a pre-read
// (an SSH identification line, the start of an answer that came with a response header) took out of the
// socket goes back to the next reader. A read never mixes the two; the replayed bytes are freed once served.
#pragma once

#include "async/stream.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

namespace async {

class ReplayStream final : public Stream {
 public:
  ReplayStream(std::unique_ptr<Stream> inner, std::string replay)
      : inner_(std::move(inner)), replay_(std::move(replay)) {}

  executor_type get_executor() override { return inner_->get_executor(); }
  asio::awaitable<IoResult> read_some(asio::mutable_buffer buffer) override {
    if (pos_ < replay_.size()) {
      const std::size_t n = std::min(buffer.size(), replay_.size() - pos_);
      std::memcpy(buffer.data(), replay_.data() + pos_, n);
      pos_ += n;
      if (pos_ == replay_.size()) std::string().swap(replay_), pos_ = 0;
      co_return IoResult{{}, n};
    }
    co_return co_await inner_->read_some(buffer);
  }
  asio::awaitable<IoResult> write(std::span<const asio::const_buffer> buffers) override {
    return inner_->write(buffers);
  }
  error_code shutdown_write() override { return inner_->shutdown_write(); }
  void close() override { inner_->close(); }
  std::string remote_address() const override { return inner_->remote_address(); }
  std::string local_address() const override { return inner_->local_address(); }

 private:
  std::unique_ptr<Stream> inner_;
  std::string replay_;
  std::size_t pos_ = 0;
};

}  // namespace async

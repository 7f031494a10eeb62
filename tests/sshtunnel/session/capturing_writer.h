// A session writer that keeps what forward handlers write, for tests to read back. Any thread.
#pragma once

#include "sshtunnel/session/session_writer.h"

#include <mutex>
#include <string>
#include <string_view>

namespace sshtunnel::testing {

class CapturingWriter final : public SessionWriter {
 public:
  base::Result<std::size_t> Write(std::string_view text) override {
    std::lock_guard lock(mu_);
    text_ += text;
    return text.size();
  }
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

}  // namespace sshtunnel::testing

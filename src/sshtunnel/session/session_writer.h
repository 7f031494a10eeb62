// Where forward handlers write lines for the user. Until the user's session channel exists the lines are
// buffered; then they go to the session in the order written, or are dropped when no session came in time.
#pragma once

#include "base/error.h"
#include "ssh/channel.h"

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace sshtunnel {

// What a forward handler writes to. Writes never block: they are queued in order.
class SessionWriter {
 public:
  virtual ~SessionWriter() = default;
  virtual base::Result<std::size_t> Write(std::string_view text) = 0;
};

// The session writer of one connection. Handlers on any thread may write at the same time; writes keep
// their order across the switch to a target.
//
// Output to a live session is sent by one task at a time on the session channel's executor; what waits for
// a slow session is capped (kMaxPending): handlers write a few lines per forward, so a session whose window
// stays shut that long is not being read, and further lines are refused with an error.
class BufferedSessionWriter final : public SessionWriter, public std::enable_shared_from_this<BufferedSessionWriter> {
 public:
  static constexpr std::size_t kMaxPending = 64 * 1024;

  base::Result<std::size_t> Write(std::string_view text) override;

  // Output goes to the session channel from now on; what was buffered goes first, in one write.
  void SetTarget(std::shared_ptr<ssh::Channel> session);
  // Output is dropped from now on, including what was buffered.
  void SetDiscard();

 private:
  void startFlushLocked();
  static void flush(std::shared_ptr<BufferedSessionWriter> self);
  static void spawnFlush(std::shared_ptr<BufferedSessionWriter> self, std::shared_ptr<ssh::Channel> channel,
                         boost::asio::any_io_executor executor);

  std::mutex mu_;
  std::string buf_;  // written while there is no target
  enum class Mode { buffering, session, discard } mode_ = Mode::buffering;
  std::shared_ptr<ssh::Channel> target_;
  std::string pending_;  // for the target, not yet handed to the channel
  bool flushing_ = false;
};

// Writes text in the given colour (logging::Red, logging::Green) to the writer; errors are ignored, as a
// user who left does not need the line.
void writeColoured(SessionWriter& w, int attribute, std::string_view text);

}  // namespace sshtunnel

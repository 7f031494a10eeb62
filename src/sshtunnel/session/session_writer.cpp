/*
 * Collects text for the user's SSH session and sends it from one background task. Write appends to
 * buf_ while the mode is buffering and to pending_ once a session is set; SetTarget joins the two
 * and starts the flush. The flush task takes all of pending_ at a time and writes it without
 * holding mu_, until nothing is left, the target changes or a write fails. The flag flushing_,
 * guarded by mu_, keeps a second task from starting meanwhile.
 */
#include "sshtunnel/session/session_writer.h"

#include "async/task.h"
#include "log/colour.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

namespace sshtunnel {

namespace asio = boost::asio;

base::Result<std::size_t> BufferedSessionWriter::Write(std::string_view text) {
  std::lock_guard lock(mu_);
  switch (mode_) {
    case Mode::buffering:
      buf_.append(text);
      return text.size();
    case Mode::discard:
      return text.size();
    case Mode::session:
      break;
  }
  // The text is refused whole, never in part: with 65000 bytes waiting, 536 more fit and 537 do
  // not. Bytes the flush task has already taken are not counted.
  if (pending_.size() + text.size() > kMaxPending) return base::Error("session output is not being read");
  pending_.append(text);
  startFlushLocked();
  return text.size();
}

void BufferedSessionWriter::SetTarget(std::shared_ptr<ssh::Channel> session) {
  std::lock_guard lock(mu_);
  mode_ = Mode::session;
  target_ = std::move(session);
  // A new session after a discarded or finished one starts clean, behind whatever was buffered.
  pending_.append(buf_);
  buf_.clear();
  buf_.shrink_to_fit();
  if (!pending_.empty()) startFlushLocked();
}

void BufferedSessionWriter::SetDiscard() {
  std::lock_guard lock(mu_);
  mode_ = Mode::discard;
  buf_.clear();
  buf_.shrink_to_fit();
}

void BufferedSessionWriter::startFlushLocked() {
  if (flushing_ || !target_) return;
  flushing_ = true;
  flush(shared_from_this());
}

void BufferedSessionWriter::flush(std::shared_ptr<BufferedSessionWriter> self) {
  auto channel = self->target_;
  // Called under mu_: the task starts later, from the executor's queue, never inline.
  auto executor = channel->get_executor();
  // The task locks mu_ itself: run inline, it would lock a mutex that its own thread already
  // holds.
  asio::post(executor, [self, channel, executor] { spawnFlush(self, channel, executor); });
}

void BufferedSessionWriter::spawnFlush(std::shared_ptr<BufferedSessionWriter> self,
                                       std::shared_ptr<ssh::Channel> channel, asio::any_io_executor executor) {
  async::spawn(
      executor,
      [self, channel]() -> asio::awaitable<void> {
        for (;;) {
          std::string chunk;
          {
            std::lock_guard lock(self->mu_);
            if (self->pending_.empty() || self->target_ != channel) {
              self->flushing_ = false;
              // A target switched during the write gets its own flush.
              if (!self->pending_.empty() && self->target_) self->startFlushLocked();
              co_return;
            }
            // The swap empties pending_ under the lock, so text written during the send collects
            // there for the next pass and keeps its order.
            chunk.swap(self->pending_);
          }
          auto r = co_await channel->write_one(asio::buffer(chunk));
          if (r.ec) {
            std::lock_guard lock(self->mu_);
            // The session is gone; later output has nowhere to go.
            if (self->target_ == channel) {
              self->pending_.clear();
              self->target_.reset();
              self->mode_ = Mode::discard;
            }
            self->flushing_ = false;
            co_return;
          }
        }
      },
      "session writer flush");
}

void writeColoured(SessionWriter& w, int attribute, std::string_view text) {
  (void)w.Write(logging::colour_line(attribute, text));
}

}  // namespace sshtunnel

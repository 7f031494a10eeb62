// A listener that admits a connection only after decoding something from its first bytes (a PROXY protocol
// header, say). Raw connections are taken from an inner listener by a background accept task, each is
// decoded by a task of its own, and decoded connections wait in a short queue for Accept(). A peer that
// connects and stays silent therefore never blocks the accept loop above, and the number of connections
// being decoded at once is capped, in total and per source host, so a flood of slow peers holds a bounded
// number of sockets.
//
// Refused connections (over a limit, failed decoding, the queue full, the listener closed) are closed
// without a word to the peer and without logging: before admission we owe an unknown peer nothing, and a
// log line per refusal would let it fill our logs.
#pragma once

#include "async/stream.h"
#include "async/stream_listener.h"
#include "base/error.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace common::ingress {

namespace asio = boost::asio;

using DecodeResult = base::Result<std::unique_ptr<async::Stream>>;

// Turns a raw connection into an admitted one, or refuses it with an error. It owns the raw connection: a
// refused one is closed by being dropped. It must give up when its operation is cancelled (the listener
// cancels it on Close), and should bound its own time.
using Decoder = std::function<asio::awaitable<DecodeResult>(std::unique_ptr<async::Stream>)>;

class Listener final : public async::StreamListener {
 public:
  // Decoded connections waiting for Accept(); one decoded while the queue is full is closed.
  static constexpr std::size_t kReadyCapacity = 64;

  // Starts the accept task at once. `limit` is the most connections being decoded at a time, `perIP` the
  // most from one source host (0: no per-host limit). Tasks run on `executor`; each decoding task on a
  // strand of its connection's executor.
  static std::unique_ptr<Listener> New(asio::any_io_executor executor, std::unique_ptr<async::StreamListener> inner,
                                       std::size_t limit, std::size_t perIP, Decoder decode);

  // Closes the listener; the background tasks end on their own and keep what they use alive until then.
  ~Listener() override;

  // The next decoded connection; the listener-closed error (see async::StreamListener::closed) once closed.
  asio::awaitable<DecodeResult> Accept() override;
  // The error of closing the inner listener; nothing on later calls. Pending and queued connections are
  // closed.
  base::Result<void> Close() override;
  std::string Addr() const override;

  // Background tasks still running: the accept task and one per connection being decoded.
  std::size_t BackgroundTasks() const;

 private:
  struct State;

  explicit Listener(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
};

}  // namespace common::ingress

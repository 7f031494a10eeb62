// A source of accepted byte streams: a TCP or Unix listener, or a listener that admits connections only
// after decoding something from them (a PROXY protocol header, say).
#pragma once

#include "async/stream.h"
#include "base/error.h"

#include <memory>
#include <string>

namespace async {

class StreamListener {
 public:
  virtual ~StreamListener() = default;

  // The next connection. After Close() it fails with an error whose code is
  // asio::error::operation_aborted (see closed()).
  virtual asio::awaitable<base::Result<std::unique_ptr<Stream>>> Accept() = 0;
  // Stops accepting; pending Accept() calls fail. The first call returns the close error, later ones nothing.
  virtual base::Result<void> Close() = 0;
  virtual std::string Addr() const = 0;

  // Whether an Accept() error means the listener was closed.
  static bool closed(const base::Error& e) {
    return e.code() == asio::error::operation_aborted || e.code() == asio::error::bad_descriptor;
  }
};

}  // namespace async

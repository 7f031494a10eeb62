// The user's interactive session channel once a "shell" or "exec" on it was accepted: what the user types
// comes in, the server's lines go out on standard output.
#pragma once

#include "ssh/channel.h"

#include <memory>

namespace sshtunnel::ssh2 {

struct Session {
  std::shared_ptr<ssh::Channel> channel;
};

}  // namespace sshtunnel::ssh2

// The table from public host name to the live HTTP forward serving it (ForwardState::hostRoutes). Keys are
// compared byte for byte: callers store and look up lower-case host names without a port.
#pragma once

#include "sshtunnel/forward/forward_table.h"

#include <string>
#include <vector>

namespace sshtunnel::http {

// Removes every name in `routes` whose forward belongs to the user and cancels those forwards (after the
// table's lock is released); returns the names removed.
std::vector<std::string> CancelPfsForUser(ForwardTable& routes, const std::string& userID);

}  // namespace sshtunnel::http

#include "sshtunnel/forward/http/internal_headers.h"

namespace common::abusemeta {

void StripInternalHeaders(boost::beast::http::fields& header) {
  for (std::string_view name : kInternalHeaders) header.erase(name);
}

}  // namespace common::abusemeta

/*
 * Erases the fields listed in kInternalHeaders from a header in one pass, leaving the others in
 * their order.
 */
#include "sshtunnel/forward/http/internal_headers.h"

#include <boost/beast/core/string.hpp>

#include <iterator>

namespace common::abusemeta {

namespace {

constexpr std::string_view kPrefix = "X-Zelvio-";

// A listed name without the prefix would fail internalHeader()'s first test and never be stripped,
// so the build stops instead.
constexpr bool allShareThePrefix() {
  for (std::string_view name : kInternalHeaders) {
    if (!name.starts_with(kPrefix)) return false;
  }
  return true;
}
static_assert(allShareThePrefix(), "internalHeader() looks at the prefix first");

bool internalHeader(std::string_view name) {
  // All nine share the prefix: one comparison settles every other field.
  if (name.size() <= kPrefix.size() || !boost::beast::iequals(name.substr(0, kPrefix.size()), kPrefix)) return false;
  for (std::string_view internal : kInternalHeaders) {
    if (boost::beast::iequals(internal, name)) return true;
  }
  return false;
}

}  // namespace

void StripInternalHeaders(boost::beast::http::fields& header) {
  // erase() returns the field after the erased one, so repeated names are each tested.
  for (auto it = header.begin(); it != header.end();) {
    it = internalHeader(it->name_string()) ? header.erase(it) : std::next(it);
  }
}

}  // namespace common::abusemeta

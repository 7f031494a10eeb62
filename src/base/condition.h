// Conditions that callers branch on, carried as an error's code: they survive Error::wrap, and nobody
// has to compare message texts to tell them apart.
#pragma once

#include "base/error.h"

#include <boost/system/error_category.hpp>
#include <boost/system/error_code.hpp>

#include <string>

namespace base {

enum class Condition {
  server_closed = 1,  // a server was closed on purpose: its serve loop ended, nothing failed
  busy,               // a one-at-a-time resource is already in use
  not_found,          // the name looked up does not exist (or has no records of the kind asked for)
};

const boost::system::error_category& condition_category();

inline boost::system::error_code make_error_code(Condition c) {
  return boost::system::error_code(static_cast<int>(c), condition_category());
}

// An error with the condition's code and its own message.
inline Error error(Condition c, std::string message) { return Error(std::move(message), make_error_code(c)); }

// True when the error, or the innermost cause it wraps, is the condition.
inline bool is(const Error& e, Condition c) { return e.code() == make_error_code(c); }

}  // namespace base

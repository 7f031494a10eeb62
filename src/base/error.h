// Errors as values: a message and an optional cause, printed as "context: cause". The innermost system
// error code stays inspectable, so a missing file is recognisable through any number of wrappings.
#pragma once

#include <boost/assert/source_location.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>

namespace base {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, boost::system::error_code code) : message_(std::move(message)), code_(code) {}

  // The text of a system error, as the platform prints it, carrying the code.
  static Error from_code(boost::system::error_code code) { return Error(code.message(), code); }
  static Error from_errno(int err) {
    return from_code(boost::system::error_code(err, boost::system::system_category()));
  }

  // "context: cause", keeping the cause attached.
  static Error wrap(std::string context, Error cause) {
    Error e(context + ": " + cause.message_, cause.code_);
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
  }

  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }
  // The system error code of the innermost cause that has one (empty when none does).
  boost::system::error_code code() const { return code_; }
  bool is(std::errc condition) const { return code_ == condition; }

 private:
  std::string message_;
  boost::system::error_code code_;
  std::shared_ptr<const Error> cause_;
};

// Called by Result<T>::value() on an error; prefer checking has_value() instead.
[[noreturn]] inline void throw_exception_from_error(const Error& e, const boost::source_location&) {
  throw std::runtime_error(e.message());
}

// boost::system::result, plus a plain conversion from T: the base refuses one when Error could also be
// built from the value (as with std::string), which would make `return text;` fail to compile.
template <class T>
class Result : public boost::system::result<T, Error> {
  using Base = boost::system::result<T, Error>;

 public:
  using Base::Base;
  Result() = default;
  Result(Base b) : Base(std::move(b)) {}
  Result(Error e) : Base(boost::system::in_place_error, std::move(e)) {}
  template <class U = T>
    requires(!std::is_void_v<U> && std::is_same_v<std::remove_cvref_t<U>, T> && !std::is_same_v<T, Error>)
  Result(U&& value) : Base(boost::system::in_place_value, std::forward<U>(value)) {}
};

}  // namespace base

/*
 * Supplies the error category behind Condition codes, turning each value into a short text.
 */
#include "base/condition.h"

namespace base {
namespace {

class ConditionCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "sshtunnel"; }
  std::string message(int value) const override {
    switch (static_cast<Condition>(value)) {
      case Condition::server_closed:
        return "server closed";
      case Condition::busy:
        return "busy";
      case Condition::not_found:
        return "not found";
    }
    return "unknown condition";
  }
};

}  // namespace

// Categories without an id compare by address, so code comparisons work only because every caller
// gets this one instance.
const boost::system::error_category& condition_category() {
  static const ConditionCategory category;
  return category;
}

}  // namespace base

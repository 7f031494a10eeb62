#include "async/context.h"

namespace async {

namespace {
constexpr const char* kCanceled = "context canceled";
}

Context::Context(Passkey, std::shared_ptr<Context> parent, const void* key, std::shared_ptr<const void> value,
                 bool cancellable)
    : parent_(std::move(parent)),
      key_(key),
      value_(std::move(value)),
      cancellable_(cancellable),
      signal_(std::make_shared<detail::OneShotSignal>()) {}

Context::~Context() {
  // The parent outlives this call (parent_ holds it), so the registration can still be withdrawn.
  parent_stop_();
}

std::shared_ptr<Context> Context::background() {
  static const std::shared_ptr<Context> root =
      std::make_shared<Context>(Passkey{}, nullptr, nullptr, nullptr, /*cancellable=*/false);
  return root;
}

std::shared_ptr<Context> Context::with_cancel(std::shared_ptr<Context> parent) {
  return derive(std::move(parent), nullptr, nullptr);
}

std::shared_ptr<Context> Context::derive(std::shared_ptr<Context> parent, const void* key,
                                         std::shared_ptr<const void> value) {
  if (!parent) parent = background();
  auto child = std::make_shared<Context>(Passkey{}, parent, key, std::move(value), /*cancellable=*/true);
  // A parent that can never be cancelled keeps no list of children at all.
  if (parent->cancellable_) {
    // The parent's action holds the child weakly: a dropped child is not kept alive by its parent. It fires
    // the child's signal directly rather than through cancel(), which would read parent_stop_ while it is
    // still being assigned here; the parent has already emptied its table anyway.
    child->parent_stop_ = parent->signal_->after_func([weak = std::weak_ptr<Context>(child)] {
      if (auto c = weak.lock()) c->signal_->fire();
    });
  }
  return child;
}

void Context::cancel() {
  if (!cancellable_) return;
  // Withdraw from the parent first: an action run by fire() may drop the last reference to this context,
  // so nothing here may touch it afterwards.
  parent_stop_();
  signal_->fire();
}

base::Error Context::err() const {
  if (!done()) return base::Error();
  return base::Error(kCanceled, asio::error::operation_aborted);
}

Stop Context::after_func(std::function<void()> action) {
  if (!cancellable_) return detail::OneShotSignal::never(std::move(action));
  return signal_->after_func(std::move(action));
}

}  // namespace async

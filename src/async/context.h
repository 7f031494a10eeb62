// Cancellable contexts: the lifetime of a connection, a forward or a request, and the values that travel
// with it. A context is cancelled once, explicitly or because its parent was; cancelling runs the actions
// registered on it (that is how a forward releases what it owns) and wakes whoever awaits it.
//
// Contexts form a tree held by std::shared_ptr. A child keeps its parent alive (values are looked up
// through it); a parent refers to its children only weakly, and a child's registration with its parent is
// removed when the child is cancelled or destroyed, so finished subtrees do not pile up under a long-lived
// parent. Destroying a context without cancelling it does not run its actions.
//
// Thread-safety: every member may be called from any thread. Actions run on the thread that cancels,
// after the context's mutex is released (or on the registering thread when the context is already
// cancelled); they must not throw. Waiters are posted to their handlers' executors.
#pragma once

#include "async/detail/one_shot.h"
#include "base/error.h"

#include <memory>

namespace async {

class Context {
  struct Passkey {};

 public:
  // Builds are through the factories below.
  Context(Passkey, std::shared_ptr<Context> parent, const void* key, std::shared_ptr<const void> value,
          bool cancellable);
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context();

  // The root: never cancelled, carries no value. One instance for the process.
  static std::shared_ptr<Context> background();

  // A child that is cancelled when its parent is, and can be cancelled on its own.
  static std::shared_ptr<Context> with_cancel(std::shared_ptr<Context> parent);

  // A child carrying a value under Key (a type with `using type = ...;`), found by value<Key>() on it and
  // on its descendants. Like with_cancel, it can be cancelled without affecting the parent.
  template <class Key>
  static std::shared_ptr<Context> with_value(std::shared_ptr<Context> parent, typename Key::type value) {
    return derive(std::move(parent), key_tag<Key>(),
                  std::make_shared<const typename Key::type>(std::move(value)));
  }

  // The nearest value stored under Key on this context or its ancestors; nullptr when there is none.
  template <class Key>
  const typename Key::type* value() const {
    for (const Context* c = this; c != nullptr; c = c->parent_.get()) {
      if (c->key_ == key_tag<Key>()) return static_cast<const typename Key::type*>(c->value_.get());
    }
    return nullptr;
  }

  bool done() const noexcept { return signal_->fired(); }

  // Cancels this context and its descendants (never the parent). Idempotent; does nothing on background().
  void cancel();

  // "context canceled" once cancelled; an empty error before.
  base::Error err() const;

  // Runs `action` once after the context is cancelled, at once when it already is. The returned Stop
  // withdraws it: exactly one of "the action runs" and "a stop call returns true" happens.
  Stop after_func(std::function<void()> action);

  // An asynchronous wait for the cancellation: completes with no error once the context is cancelled, or
  // with operation_aborted when the wait itself is cancelled (per-operation cancellation, for example the
  // losing side of awaitable_operators' ||). Signature void(error_code).
  template <class Token>
  auto async_wait(Token&& token) {
    return signal_->async_wait(std::forward<Token>(token));
  }

 private:
  template <class Key>
  static const void* key_tag() {
    static const char tag = 0;
    return &tag;
  }

  static std::shared_ptr<Context> derive(std::shared_ptr<Context> parent, const void* key,
                                         std::shared_ptr<const void> value);

  const std::shared_ptr<Context> parent_;
  const void* const key_;
  const std::shared_ptr<const void> value_;
  const bool cancellable_;
  const std::shared_ptr<detail::OneShotSignal> signal_;
  // Withdraws this context's registration with its parent; set once by derive(), before anyone else can
  // reach the context.
  Stop parent_stop_;
};

}  // namespace async

#include "async/detail/one_shot.h"

namespace async {

bool Stop::operator()() const {
  if (!node_) return false;
  int expected = detail::AfterFuncNode::kPending;
  if (!node_->state.compare_exchange_strong(expected, detail::AfterFuncNode::kStopped, std::memory_order_acq_rel)) {
    return false;
  }
  // This call won the node: nobody else touches the action any more, so its captures can go now.
  node_->action = nullptr;
  if (node_->id != 0) {
    if (auto signal = signal_.lock()) signal->erase_action(node_->id);
  }
  return true;
}

namespace detail {

void AfterFuncNode::run() noexcept {
  int expected = kPending;
  if (!state.compare_exchange_strong(expected, kStarted, std::memory_order_acq_rel)) return;
  auto fn = std::move(action);
  action = nullptr;
  if (fn) fn();
}

OneShotSignal::~OneShotSignal() {
  // No lock: nobody else holds a reference any more.
  for (auto& [id, waiter] : waiters_) waiter->complete(asio::error::operation_aborted);
}

bool OneShotSignal::fire() {
  // An action may release the last outside reference to this signal; it must outlive this call.
  const auto self = shared_from_this();
  std::map<std::uint64_t, std::shared_ptr<AfterFuncNode>> actions;
  std::map<std::uint64_t, std::unique_ptr<Waiter>> waiters;
  {
    std::lock_guard lock(mu_);
    if (fired_.load(std::memory_order_relaxed)) return false;
    fired_.store(true, std::memory_order_release);
    actions.swap(actions_);
    waiters.swap(waiters_);
  }
  for (auto& [id, node] : actions) node->run();
  for (auto& [id, waiter] : waiters) waiter->complete(error_code{});
  return true;
}

Stop OneShotSignal::after_func(std::function<void()> action) {
  auto node = std::make_shared<AfterFuncNode>(std::move(action));
  {
    std::lock_guard lock(mu_);
    if (!fired_.load(std::memory_order_relaxed)) {
      node->id = next_id_++;
      actions_.emplace(node->id, node);
      return Stop(weak_from_this(), std::move(node));
    }
  }
  auto weak = weak_from_this();  // taken first: the action may release the last reference to this signal
  node->run();
  return Stop(std::move(weak), std::move(node));
}

Stop OneShotSignal::never(std::function<void()> action) {
  return Stop({}, std::make_shared<AfterFuncNode>(std::move(action)));
}

void OneShotSignal::erase_action(std::uint64_t id) {
  std::lock_guard lock(mu_);
  actions_.erase(id);
}

void OneShotSignal::abort_wait(std::uint64_t id) {
  std::unique_ptr<Waiter> waiter;
  {
    std::lock_guard lock(mu_);
    auto it = waiters_.find(id);
    if (it == waiters_.end()) return;
    waiter = std::move(it->second);
    waiters_.erase(it);
  }
  waiter->complete(asio::error::operation_aborted);
}

}  // namespace detail
}  // namespace async

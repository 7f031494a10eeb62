#include "async/io_pool.h"

#include <boost/asio/strand.hpp>

namespace async {

IoPool::IoPool(unsigned threads) {
  if (threads == 0) threads = 1;
  contexts_.reserve(threads);
  guards_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) {
    // Concurrency hint 1: run by one thread, so completions that are ready at once stay on that thread's
    // private queue. Posting from other threads is still safe (the hint keeps the locks).
    contexts_.push_back(std::make_unique<asio::io_context>(1));
    guards_.emplace_back(asio::make_work_guard(*contexts_.back()));
  }
}

IoPool::~IoPool() {
  stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void IoPool::start() {
  if (!threads_.empty()) return;
  threads_.reserve(contexts_.size());
  for (auto& c : contexts_) threads_.emplace_back([ctx = c.get()] { ctx->run(); });
}

void IoPool::stop() {
  for (auto& g : guards_) g.reset();
  for (auto& c : contexts_) c->stop();
}

asio::io_context& IoPool::next() {
  return *contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
}

namespace {
std::atomic<IoPool*> g_pool{nullptr};
}  // namespace

void set_connection_pool(IoPool* pool) { g_pool.store(pool, std::memory_order_release); }

asio::any_io_executor accept_executor(const asio::any_io_executor& listener_executor) {
  if (IoPool* pool = g_pool.load(std::memory_order_acquire)) {
    return pool->next().get_executor();  // one thread per context: see io_pool.h
  }
  return asio::make_strand(listener_executor);
}

}  // namespace async

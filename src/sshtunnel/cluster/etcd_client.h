// A small etcd v3 client over etcd's HTTP/JSON gateway (POST /v3/..., keys and values in base64, 64-bit
// numbers as decimal strings). Each call runs its connection on the caller's executor, so a coroutine on a
// connection's strand never hops threads; every call has one deadline for connect, write and read, and the
// endpoints are tried in turn (starting from the last one that answered) until one answers. An endpoint
// that answers with an error (a refused request, not a failed transport) is not asked again for that call.
// Connections are kept alive between calls: a few idle ones per endpoint, held as bare sockets and taken
// up by the next call on whatever executor it runs. A kept connection found closed before the request
// goes out (the peer's end read at once, or the write failing) is replaced by a fresh one for that call.
#pragma once

#include "base/error.h"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sshtunnel::cluster {

struct EtcdEndpoint {
  std::string host;
  std::string port;
  std::string text() const { return host + ":" + port; }
};

// "http://HOST:PORT[,http://HOST:PORT...]" (the scheme may be left out). TLS endpoints are refused: the
// client speaks plain HTTP, so etcd must be reached over a private network or loopback.
base::Result<std::vector<EtcdEndpoint>> ParseEtcdEndpoints(std::string_view text);

struct KeyValue {
  std::string key;
  std::string value;
  std::int64_t createRevision = 0;
  std::int64_t modRevision = 0;
  std::int64_t lease = 0;
};

struct RangeResult {
  std::vector<KeyValue> kvs;
  std::int64_t revision = 0;  // the store's revision the range was read at
};

// The outcome of a create-if-absent: on failure, the key as it is held (if it still exists).
struct CreateResult {
  bool created = false;
  std::int64_t revision = 0;  // on success the new key's create revision
  std::optional<KeyValue> holder;
};

struct WatchEvent {
  bool deleted = false;
  KeyValue kv;
};

struct WatchBatch {
  std::vector<WatchEvent> events;
  std::int64_t revision = 0;
  std::int64_t compactRevision = 0;  // non-zero: the start revision is compacted away, range again
  bool created = false;  // the answer to the watch's creation
  bool canceled = false;
  // No events and neither created nor canceled: a progress notification, every event up to `revision`
  // has been delivered.
};

// The smallest key after every key starting with `prefix` (etcd's range_end for a prefix).
std::string PrefixEnd(std::string_view prefix);

class EtcdClient {
 public:
  struct Options {
    std::vector<EtcdEndpoint> endpoints;
    std::chrono::milliseconds timeout{3000};
    // Called after every request with its path, its outcome and how long it took (for the metrics).
    std::function<void(std::string_view path, bool ok, std::chrono::nanoseconds took)> observe{};
  };

  explicit EtcdClient(Options options);
  ~EtcdClient();
  EtcdClient(const EtcdClient&) = delete;
  EtcdClient& operator=(const EtcdClient&) = delete;

  // Connections opened so far (kept-alive ones are opened once).
  std::uint64_t ConnectionsOpened() const { return opened_.load(std::memory_order_relaxed); }

  boost::asio::awaitable<base::Result<RangeResult>> Range(std::string key, std::string rangeEnd = {});
  // Puts key=value bound to `lease` (0: none) only while the key does not exist.
  boost::asio::awaitable<base::Result<CreateResult>> CreateIfAbsent(std::string key, std::string value,
                                                                   std::int64_t lease);
  // Deletes the key only while it is the one created at `createRevision`; true when it was deleted.
  boost::asio::awaitable<base::Result<bool>> DeleteIfCreatedAt(std::string key, std::int64_t createRevision);
  boost::asio::awaitable<base::Result<std::int64_t>> Put(std::string key, std::string value, std::int64_t lease);
  // Returns the number of keys deleted.
  boost::asio::awaitable<base::Result<std::int64_t>> DeleteRange(std::string key, std::string rangeEnd = {});

  // Returns the lease id.
  boost::asio::awaitable<base::Result<std::int64_t>> LeaseGrant(std::chrono::seconds ttl);
  // Returns the lease's remaining TTL in seconds; 0 when the lease no longer exists.
  boost::asio::awaitable<base::Result<std::int64_t>> LeaseKeepAlive(std::int64_t lease);
  boost::asio::awaitable<base::Result<void>> LeaseRevoke(std::int64_t lease);

  // Watches [key, rangeEnd) from `startRevision`, handing each batch to `onBatch` until it returns false,
  // the stream breaks or `idle` passes without a message (then with beast's timeout error). The watch asks
  // for progress notifications, which etcd sends on a quiet watch at its own interval (10 min unless the
  // server sets another), so `idle` may be shorter than that: the caller then watches again from the
  // next revision. Returns why it ended.
  boost::asio::awaitable<base::Error> Watch(std::string key, std::string rangeEnd, std::int64_t startRevision,
                                            std::chrono::milliseconds idle,
                                            std::function<bool(const WatchBatch&)> onBatch);

  // One unary gateway call: the JSON answer, or an error (transport failures on every endpoint, or the
  // gateway's error message).
  boost::asio::awaitable<base::Result<boost::json::value>> Call(std::string_view path, const boost::json::value& body);

 private:
  // An idle kept connection: its socket, detached from any executor.
  struct Kept {
    int fd = -1;
    bool v6 = false;
    std::size_t endpoint = 0;
    std::chrono::steady_clock::time_point since;
  };
  struct Exchange;

  boost::asio::awaitable<Exchange> exchange(std::size_t endpoint, std::string_view path, const std::string& body);
  // A kept connection to the endpoint that is still open, if any; the ones found closed or too old go.
  std::optional<Kept> takeKept(std::size_t endpoint);
  void keep(Kept kept);

  Options options_;
  std::atomic<std::size_t> preferred_{0};
  std::atomic<std::uint64_t> opened_{0};
  std::mutex keptMu_;
  std::vector<Kept> kept_;
};

}  // namespace sshtunnel::cluster

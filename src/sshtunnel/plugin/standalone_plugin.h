// The operator's plugin: one long-running child process that the server speaks JSON-RPC 2.0 with over
// its standard input and output, one JSON object per line. The server calls it for decisions and sends
// it notifications; the plugin may call the server's own methods. At most one plugin is current; a
// reload starts a fresh process and retires the old one.
//
// Every runtime's tasks (pipe reader and writer, request workers, the exit waiter, retirement) run on one
// io_context of their own with a single thread, so the descriptors are only touched there. Calls and
// notifications may come from any thread: they meet the runtime through thread-safe queues, a mutex-
// guarded pending map and the one-shot death signal.
#pragma once

#include "async/bounded_queue.h"
#include "async/completion.h"
#include "base/error.h"
#include "sshtunnel/tunnels/registry.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/json/value.hpp>

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace sshtunnel {

// The longest frame either side may send, line feed not included.
inline constexpr std::size_t kPluginFrameLimit = 65536;
inline constexpr std::size_t kPluginMaxPendingCalls = 128;
inline constexpr std::chrono::milliseconds kPluginInitializeTimeout{5000};
inline constexpr std::chrono::milliseconds kPluginRetireLimit{5000};

struct standaloneRPCError {
  std::int64_t code = 0;
  std::string message;
};

// One frame, either direction. Members that carry arbitrary JSON keep the parsed value; nullopt means
// the key was absent (a literal null is a value of kind null).
struct standaloneRPCMessage {
  std::string jsonrpc;
  std::optional<boost::json::value> id;
  std::string method;
  std::optional<boost::json::value> params;
  std::optional<boost::json::value> result;
  std::optional<standaloneRPCError> error;
};

// Parses one line of the plugin. Not JSON, not an object, or a member of the wrong type is an error.
base::Result<standaloneRPCMessage> decodeRPCMessage(std::string_view line);
// Compact JSON with the keys in the order jsonrpc, id, method, params, result, error; absent members and
// an empty method are left out. Bytes that are not valid UTF-8 become U+FFFD.
std::string encodeRPCMessage(const standaloneRPCMessage& message);
// The id of a reply as a call number: a plain non-negative integer (null reads as 0); nothing otherwise.
std::optional<std::uint64_t> replyID(const std::optional<boost::json::value>& id);

struct standalonePluginSubscription {
  std::string Event;
  std::int64_t TimeoutMS = 0;
  std::string OnError;
};

struct standalonePluginManifest {
  std::string AuthMode;
  std::int64_t ProtocolVersion = 0;
  std::string Name;
  std::string Version;
  std::vector<standalonePluginSubscription> Subscriptions;
};

// The handshake's result; a member of the wrong JSON type is an error. Rules are checked on installation.
base::Result<standalonePluginManifest> decodeStandalonePluginManifest(const boost::json::value& v);

// Serialises the plugin's lines on the server's standard error, each starting with "zelvio plugin: ".
// Every chunk begins a new line, so a chunk cut mid-line and the chunk after it both get the prefix.
class standalonePluginStderrWriter {
 public:
  explicit standalonePluginStderrWriter(int fd = 2) : fd_(fd) {}
  base::Result<std::size_t> Write(std::string_view chunk);

 private:
  std::mutex mu_;
  bool atStart_ = true;
  int fd_;
};

class standalonePluginRuntime : public std::enable_shared_from_this<standalonePluginRuntime> {
 public:
  struct Passkey {};
  standalonePluginRuntime(Passkey, std::string command, TunnelState& tunnels);
  ~standalonePluginRuntime();
  standalonePluginRuntime(const standalonePluginRuntime&) = delete;
  standalonePluginRuntime& operator=(const standalonePluginRuntime&) = delete;

  // Sends one request and awaits its reply for at most `timeout`. The result is the reply's "result"
  // (JSON null when it was null); errors: "too many pending plugin calls", "plugin request exceeds frame
  // limit", "plugin unavailable", "context deadline exceeded", "plugin error %d: %s",
  // "plugin response missing result".
  boost::asio::awaitable<base::Result<boost::json::value>> call(std::chrono::milliseconds timeout, std::string method,
                                                               boost::json::value params);
  // Queues one notification without waiting; counted, and dropped when the queue is full.
  void notify(std::string_view method, const boost::json::value& params);

  // Kills the process group and wakes every waiter; runs once.
  void markDead();
  // In the background: finishes the pending calls for at most 5 seconds, then markDead.
  void retire();
  bool dead() const { return done_.fired(); }
  async::Completion done() const { return done_; }

  // Validates the handshake's manifest and installs it; the first broken rule is the error.
  base::Result<void> installManifest(standalonePluginManifest manifest);
  std::optional<standalonePluginSubscription> subscription(std::string_view event) const;
  bool subscribes(const std::string& event) const { return subscription(event).has_value(); }
  std::string manifestAuthMode() const;
  standalonePluginManifest manifest() const;

  std::size_t pendingCount() const;
  pid_t pid() const { return pid_; }
  const std::string& command() const { return command_; }

 private:
  friend boost::asio::awaitable<base::Result<std::shared_ptr<standalonePluginRuntime>>> startStandalonePlugin(
      std::string command, TunnelState& tunnels);
  using Mailbox = async::BoundedQueue<standaloneRPCMessage>;

  base::Result<void> spawn();
  void startTasks();
  boost::asio::awaitable<void> writeLoop();
  boost::asio::awaitable<void> readLoop();
  boost::asio::awaitable<void> stderrLoop();
  boost::asio::awaitable<void> inboundLoop();
  boost::asio::awaitable<void> exitWaiter();
  boost::asio::awaitable<void> retireTask();
  void handleFrame(std::string_view line);
  void replyError(const std::optional<boost::json::value>& id, std::int64_t code, std::string message);
  void enqueueReply(const standaloneRPCMessage& message);
  void ringWriter();
  void cancelChild();

  const std::string command_;
  // What the plugin's methods count, list and end.
  TunnelState& tunnels_;
  boost::asio::any_io_executor executor_;
  pid_t pid_ = -1;
  boost::asio::posix::stream_descriptor stdin_;
  boost::asio::posix::stream_descriptor stdout_;
  boost::asio::posix::stream_descriptor stderr_;
  standalonePluginStderrWriter stderrWriter_;

  async::Completion done_;
  std::once_flag deadOnce_;
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> processExited_{false};

  async::BoundedQueue<std::string> outbound_;
  async::BoundedQueue<std::string> replies_;
  async::BoundedQueue<standaloneRPCMessage> inbound_;
  async::BoundedQueue<char> writerBell_;

  mutable std::mutex pendingMu_;
  std::map<std::uint64_t, std::shared_ptr<Mailbox>> pending_;
  std::atomic<std::uint64_t> nextID_{0};

  mutable std::shared_mutex manifestMu_;
  standalonePluginManifest manifest_;
  std::map<std::string, standalonePluginSubscription, std::less<>> subscriptions_;
};

// Starts the command under /bin/sh -c in a process group of its own and completes the handshake; the
// runtime is not current yet. Its methods act on `tunnels`, which outlives it. Errors: "create plugin stdin: ...", "create plugin stdout: ...",
// "start plugin: ...", "initialize plugin: ...", "validate plugin manifest: ...".
boost::asio::awaitable<base::Result<std::shared_ptr<standalonePluginRuntime>>> startStandalonePlugin(
    std::string command, TunnelState& tunnels);

// The executor of the plugin tasks' own io_context (started on first use).
boost::asio::any_io_executor standalonePluginExecutor();

// The plugin currently serving calls, or null. Callers keep the pointer for the whole operation.
std::shared_ptr<standalonePluginRuntime> currentStandalonePlugin();

// Whether the plugin, not the authorized_keys file, owns authentication: always for auth-mode "plugin",
// for "auto" when the given runtime's manifest says so, never for "keys".
bool standalonePluginOwnsAuth(const standalonePluginRuntime* plugin);

// Starts the configured plugin command and makes it current, retiring the previous one (or clears the
// current plugin when no command is configured). The awaitable form runs on the plugin executor; the
// plain form blocks its caller until it is done and must not be called from the plugin executor.
boost::asio::awaitable<base::Result<void>> replaceStandalonePluginAsync(TunnelState& tunnels);
base::Result<void> replaceStandalonePlugin(TunnelState& tunnels);

}  // namespace sshtunnel

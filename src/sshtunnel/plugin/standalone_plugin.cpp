/*
 * Runs an operator-configured command as a child process and exchanges JSON-RPC 2.0 frames with
 * it, one per line, over its standard input and output. A replacement spawns the child, starts the
 * loops, sends plugin.initialize, validates the returned manifest and only then publishes the
 * runtime in g_plugin; the one before it is retired. Calls and notifications pass through bounded
 * queues to writeLoop, while readLoop hands replies to the waiting call's mailbox and requests to
 * the inbound workers. The loops share one thread, and markDead is the common end: it fires done_,
 * kills the process group and closes the pipes.
 */
#include "sshtunnel/plugin/standalone_plugin.h"

#include "async/task.h"
#include "base/utf8.h"
#include "log/logger.h"
#include "sshtunnel/config/settings.h"
#include "sshtunnel/metrics/server_metrics.h"
#include "sshtunnel/plugin/standalone_plugin_events.h"
#include "sshtunnel/plugin/standalone_plugin_methods.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/parse_options.hpp>
#include <boost/json/serialize.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <thread>

// Passed unchanged to posix_spawn, so the plugin inherits the server's environment.
extern char** environ;

namespace sshtunnel {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace asio::experimental::awaitable_operators;

namespace {

// The queues are bounded so that a slow plugin cannot make the server's memory grow. When one is
// full, call() waits for room within its deadline, notify() drops its event, and a request from
// the plugin is answered with kErrBusy.
constexpr std::size_t kOutboundCapacity = 256;
constexpr std::size_t kRepliesCapacity = 64;
constexpr std::size_t kInboundCapacity = 64;
// Up to this many plugin requests are handled at once, so one slow method does not hold up the
// rest. Replies can therefore leave in a different order from the requests; the id pairs them.
constexpr int kInboundWorkers = 4;
constexpr std::size_t kLineBufferStart = 4096;
// How often a retiring runtime looks again at its number of pending calls.
constexpr std::chrono::milliseconds kRetireTick{10};

constexpr const char* kErrUnavailable = "plugin unavailable";
constexpr const char* kErrDeadline = "context deadline exceeded";
constexpr const char* kErrBusy = "Zelvio plugin request queue is busy";

// Announced to the plugin in plugin.initialize, and also the list that installManifest checks
// subscriptions against, so an event missing here is refused at start.
const std::array<std::string_view, 5> kEvents = {"auth.check", "tunnel.check", "tunnel.started", "tunnel.stopped",
                                                 "private-tcp.connect.check"};
const std::array<std::string_view, 5> kMethods = {"zelvio.status", "zelvio.tunnels.list", "zelvio.tunnels.disconnect",
                                                  "zelvio.identities.disconnect", "zelvio.config.reload"};

// Guards g_plugin together with the availability gauge, so that the two change as one. markDead
// takes it shared, so code holding it exclusively must let go before calling markDead.
std::shared_mutex g_plugin_mu;
std::shared_ptr<standalonePluginRuntime> g_plugin;

// Returns a view into the argument, which must outlive it. Text of nothing but white space gives
// an empty view, which callers treat as "no command" or "blank line".
std::string_view trim_space(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// Frames leave as valid UTF-8: each byte that is not part of a valid sequence (a name cut in the middle of
// a character, bytes a client sent) becomes U+FFFD. Structure characters are ASCII, so only the contents
// of strings can change.
void makeValidUTF8(std::string& frame) {
  // The leading ASCII run needs no decoding, and a frame that is ASCII throughout returns without
  // a copy.
  std::size_t i = 0;
  while (i < frame.size() && static_cast<unsigned char>(frame[i]) < 0x80) ++i;
  if (i == frame.size()) return;
  std::string out(frame, 0, i);
  out.reserve(frame.size() + 16);
  while (i < frame.size()) {
    char32_t cp = 0;
    const std::size_t n = base::utf8_sequence(frame, i, cp);
    if (n == 0) {
      // One replacement for one bad byte, then decoding resumes at the next byte. The text can
      // grow: the three bytes 'a', 0xFF, 'b' become five. Callers therefore measure a frame
      // against the limit after this step.
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(frame, i, n);
      i += n;
    }
  }
  frame = std::move(out);
}

base::Error errnoError(const char* context, int err) {
  return base::Error(std::string(context) + ": " + std::strerror(err));
}

const char* kindName(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: return "null";
    case json::kind::bool_: return "bool";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_: return "number";
    case json::kind::string: return "string";
    case json::kind::array: return "array";
    case json::kind::object: return "object";
  }
  return "value";
}

// Names the JSON kind found, the key and the kind wanted: a number under "name" gives: cannot
// decode number into "name" (string).
base::Error typeError(std::string_view key, const json::value& v, std::string_view want) {
  return base::Error("cannot decode " + std::string(kindName(v)) + " into \"" + std::string(key) + "\" (" +
                     std::string(want) + ")");
}

// A string member: absent or null leaves `out` alone.
base::Result<void> readString(const json::object& o, std::string_view key, std::string& out) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return {};
  if (!it->value().is_string()) return typeError(key, it->value(), "string");
  out = std::string(it->value().get_string());
  return {};
}

}  // namespace

// ---- Frames ---------------------------------------------------------------------------------------

base::Result<standaloneRPCMessage> decodeRPCMessage(std::string_view line) {
  // The error_code overload reports bad JSON as a value instead of throwing, so a malformed line
  // comes back to handleFrame as an error.
  boost::system::error_code ec;
  // Bytes that are not UTF-8 are let through here: what is shown or logged of them is cleaned, and frames
  // sent back are made valid.
  json::parse_options options;
  options.allow_invalid_utf8 = true;
  // Far above the library's default nesting limit of 32, so deeply nested params or results still
  // parse.
  options.max_depth = 10000;
  json::value v = json::parse(line, ec, {}, options);
  if (ec) return base::Error(ec.message());
  if (!v.is_object()) return base::Error("frame is not a JSON object");
  const json::object& o = v.get_object();
  standaloneRPCMessage m;
  if (auto r = readString(o, "jsonrpc", m.jsonrpc); !r) return r.error();
  if (auto r = readString(o, "method", m.method); !r) return r.error();
  // An absent id leaves the optional empty, while "id":null stores a null value. replyID tells the
  // two apart.
  if (auto it = o.find("id"); it != o.end()) m.id = it->value();
  if (auto it = o.find("params"); it != o.end()) m.params = it->value();
  // "result":null is stored as a present null, so call() returns null as a success and not
  // "missing result".
  if (auto it = o.find("result"); it != o.end()) m.result = it->value();
  // A null error counts as no error: {"result":1,"error":null} is a success.
  if (auto it = o.find("error"); it != o.end() && !it->value().is_null()) {
    if (!it->value().is_object()) return typeError("error", it->value(), "object");
    const json::object& e = it->value().get_object();
    standaloneRPCError err;
    if (auto c = e.find("code"); c != e.end() && !c->value().is_null()) {
      // The code must be an integer that fits in 64 signed bits. -32000 passes, while 1.5 or a
      // value above INT64_MAX makes the whole frame invalid.
      if (c->value().is_int64()) {
        err.code = c->value().get_int64();
      } else if (c->value().is_uint64() && c->value().get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
        err.code = static_cast<std::int64_t>(c->value().get_uint64());
      } else {
        return typeError("code", c->value(), "integer");
      }
    }
    if (auto r = readString(e, "message", err.message); !r) return r.error();
    m.error = std::move(err);
  }
  return m;
}

// Optional members are written only when present, so the same function serves results and errors.
// The text is made valid UTF-8 last, after serializing, because ids and strings taken from the
// plugin may hold bytes that decoding let through.
std::string encodeRPCMessage(const standaloneRPCMessage& m) {
  json::object o;
  o["jsonrpc"] = m.jsonrpc;
  if (m.id) o["id"] = *m.id;
  if (!m.method.empty()) o["method"] = m.method;
  if (m.params) o["params"] = *m.params;
  if (m.result) o["result"] = *m.result;
  if (m.error) o["error"] = json::object{{"code", m.error->code}, {"message", m.error->message}};
  std::string frame = json::serialize(o);
  makeValidUTF8(frame);
  return frame;
}

// Separates an unusable id from one that merely matches no call. A null id counts as 0 and is
// looked up like a number; an absent, negative, fractional or string id gives nullopt, which
// handleFrame treats as a protocol failure.
std::optional<std::uint64_t> replyID(const std::optional<json::value>& id) {
  if (!id) return std::nullopt;
  if (id->is_null()) return 0;
  if (id->is_uint64()) return id->get_uint64();
  if (id->is_int64() && id->get_int64() >= 0) return static_cast<std::uint64_t>(id->get_int64());
  return std::nullopt;
}

// ---- Standard error ---------------------------------------------------------------------------------

base::Result<std::size_t> standalonePluginStderrWriter::Write(std::string_view chunk) {
  // Held for the whole chunk, so the prefix and text of one call are not mixed with those of
  // another.
  std::lock_guard lock(mu_);
  atStart_ = true;
  std::size_t written = 0;
  // Writes a part completely, carrying on after short writes and EINTR. The prefix is written with
  // counts=false, so the result covers the caller's bytes alone: "a\nb\n" is shown as two prefixed
  // lines and returns 4.
  auto put = [&](std::string_view part, bool counts) -> bool {
    while (!part.empty()) {
      const auto n = ::write(fd_, part.data(), part.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      if (counts) written += static_cast<std::size_t>(n);
      part.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  };
  while (!chunk.empty()) {
    // The prefix waits until there is text to follow it, so a chunk ending in a line feed does not
    // leave a bare prefix behind.
    if (atStart_) {
      if (!put("zelvio plugin: ", false)) return errnoError("write", errno);
      atStart_ = false;
    }
    const auto nl = chunk.find('\n');
    const std::size_t len = nl == std::string_view::npos ? chunk.size() : nl + 1;
    if (!put(chunk.substr(0, len), true)) return errnoError("write", errno);
    if (nl != std::string_view::npos) atStart_ = true;
    chunk.remove_prefix(len);
  }
  return written;
}

// ---- Runtime ----------------------------------------------------------------------------------------

asio::any_io_executor standalonePluginExecutor() {
  // One thread runs this context, so the runtime's loops interleave only at co_await and never run
  // in parallel. The work guard keeps run() from returning while there is no plugin.
  struct PluginIO {
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  };
  // Never destroyed: its thread runs for the life of the process.
  static PluginIO* plugin = [] {
    auto* p = new PluginIO;
    std::thread([p] { p->io.run(); }).detach();
    return p;
  }();
  return plugin->io.get_executor();
}

standalonePluginRuntime::standalonePluginRuntime(Passkey, std::string command, TunnelState& tunnels)
    : command_(std::move(command)),
      tunnels_(tunnels),
      executor_(standalonePluginExecutor()),
      stdin_(executor_),
      stdout_(executor_),
      stderr_(executor_),
      outbound_(executor_, kOutboundCapacity),
      replies_(executor_, kRepliesCapacity),
      inbound_(executor_, kInboundCapacity),
      writerBell_(executor_, 1) {}

standalonePluginRuntime::~standalonePluginRuntime() = default;

// Starts the command under /bin/sh with its three standard streams on pipes. It must succeed
// before startTasks, which relies on pid_ and the assigned descriptors. On failure each pipe end
// opened so far is closed and pid_ is left alone.
base::Result<void> standalonePluginRuntime::spawn() {
  int in[2], out[2], err[2];
  // Close-on-exec keeps these ends out of other programs the server may start. The dup2 actions
  // below clear the flag on the child's copies, so descriptors 0 to 2 survive.
  if (::pipe2(in, O_CLOEXEC) != 0) return errnoError("create plugin stdin", errno);
  if (::pipe2(out, O_CLOEXEC) != 0) {
    // Saved first, because the close calls may overwrite errno.
    const int e = errno;
    ::close(in[0]);
    ::close(in[1]);
    return errnoError("create plugin stdout", e);
  }
  if (::pipe2(err, O_CLOEXEC) != 0) {
    const int e = errno;
    for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
    return errnoError("start plugin", e);
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // Nothing else of ours (listeners, connections) is handed to the plugin.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // Ignored and blocked signals carry over an exec. The child starts with an empty mask and
  // default handling for the listed signals, whatever the server has set for itself.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGHUP, SIGINT, SIGTERM, SIGCHLD}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);  // a group of its own, so one signal reaches everything it starts
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // argv needs writable char pointers, hence named strings that live until posix_spawn returns.
  std::string sh = "/bin/sh", dash_c = "-c", cmd = command_;
  char* argv[] = {sh.data(), dash_c.data(), cmd.data(), nullptr};
  pid_t pid = -1;
  // Success means that the shell started, not that the command exists. An unknown command shows up
  // later as the shell's exit status 127, and initialization then fails because the plugin is
  // gone.
  const int rc = posix_spawn(&pid, "/bin/sh", &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The child has its own copies. If the server kept the write ends of stdout and stderr, the read
  // loops would never see end of file.
  for (int fd : {in[0], out[1], err[1]}) ::close(fd);
  // posix_spawn returns the error number itself, so rc is used here and not errno.
  if (rc != 0) {
    for (int fd : {in[1], out[0], err[0]}) ::close(fd);
    return errnoError("start plugin", rc);
  }
  pid_ = pid;
  stdin_.assign(in[1]);
  stdout_.assign(out[0]);
  stderr_.assign(err[0]);
  return {};
}

// Call once, after spawn() and on an object already owned by a shared_ptr, since shared_from_this
// needs an owner; this cannot move into the constructor. call() relies on the writer and reader
// started here.
void standalonePluginRuntime::startTasks() {
  auto self = shared_from_this();
  async::spawn(executor_, [self]() { return self->writeLoop(); }, "writeLoop");
  async::spawn(executor_, [self]() { return self->readLoop(); }, "readLoop");
  async::spawn(executor_, [self]() { return self->stderrLoop(); }, "stderrLoop");
  for (int i = 0; i < kInboundWorkers; ++i) {
    async::spawn(executor_, [self]() { return self->inboundLoop(); }, "inboundLoop");
  }
  async::spawn(executor_, [self]() { return self->exitWaiter(); }, "exitWaiter");
}

// The bell holds one token. If it is full, a wake-up is already waiting and the failed send loses
// nothing, as the writer empties both queues each time it wakes.
void standalonePluginRuntime::ringWriter() { (void)writerBell_.try_send('\0'); }

// Sends one request and waits for its reply. The timeout covers both the wait for room in the
// queue and the wait for the answer, and the call also ends as soon as done_ fires. It runs on the
// caller's executor, while the reply is delivered from the plugin thread.
asio::awaitable<base::Result<json::value>> standalonePluginRuntime::call(std::chrono::milliseconds timeout,
                                                                         std::string method, json::value params) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer deadline(executor, timeout);
  const std::uint64_t id = nextID_.fetch_add(1) + 1;
  // Registered in pending_ before the frame is queued, so that even an immediate reply finds its
  // mailbox. Room for one message is enough, because a call takes a single reply.
  auto mailbox = std::make_shared<Mailbox>(executor, 1);
  {
    std::lock_guard lock(pendingMu_);
    if (pending_.size() >= kPluginMaxPendingCalls) co_return base::Error("too many pending plugin calls");
    pending_.emplace(id, mailbox);
  }
  // Removes the entry on every way out, including errors and cancellation. A left-over entry would
  // use up the pending limit and make a retiring runtime wait its full time.
  struct Unregister {
    standalonePluginRuntime* self;
    std::uint64_t id;
    ~Unregister() {
      std::lock_guard lock(self->pendingMu_);
      self->pending_.erase(id);
    }
  } unregister{this, id};

  std::string frame = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":)" +
                      json::serialize(json::value(method)) + R"(,"params":)" + json::serialize(params) + "}";
  makeValidUTF8(frame);
  if (frame.size() > kPluginFrameLimit) co_return base::Error("plugin request exceeds frame limit");

  // The index tells which wait finished first: 0 the send, 1 the plugin's end, 2 the deadline; the
  // others are cancelled. Rung only after a successful send, the bell is sure to find the frame in
  // the queue.
  auto sent = co_await (outbound_.async_send(std::move(frame)) || done_.async_wait(async::use_tuple) ||
                        deadline.async_wait(async::use_tuple));
  if (sent.index() == 1) co_return base::Error(kErrUnavailable);
  if (sent.index() == 2) co_return base::Error(kErrDeadline);
  if (std::get<0>(std::get<0>(sent))) co_return base::Error(kErrUnavailable);
  ringWriter();

  // Giving up here does not recall the frame. The plugin may still act on the request, and its
  // late reply finds no entry in pending_.
  auto got = co_await (mailbox->async_receive() || done_.async_wait(async::use_tuple) ||
                       deadline.async_wait(async::use_tuple));
  if (got.index() == 1) co_return base::Error(kErrUnavailable);
  if (got.index() == 2) co_return base::Error(kErrDeadline);
  auto [ec, reply] = std::move(std::get<0>(got));
  if (ec) co_return base::Error(kErrUnavailable);
  // An error wins over a result if the plugin sent both. The plugin's message goes through the
  // sanitizer with a limit of 200, since it ends up in the server's own errors.
  if (reply.error) {
    co_return base::Error("plugin error " + std::to_string(reply.error->code) + ": " +
                          sanitizeStandaloneValue(reply.error->message, 200));
  }
  if (reply.result) co_return std::move(*reply.result);
  co_return base::Error("plugin response missing result");
}

// Fire and forget: it never waits and reports nothing to the caller, so it may be used where a
// coroutine cannot. The outcome is seen in the metrics alone, as notified, dropped or error.
void standalonePluginRuntime::notify(std::string_view method, const json::value& params) {
  std::string_view event = method;
  // The metric label drops the seven characters of "plugin.": plugin.tunnel.started is counted as
  // tunnel.started.
  if (event.starts_with("plugin.")) event.remove_prefix(7);
  std::string frame =
      R"({"jsonrpc":"2.0","method":)" + json::serialize(json::value(method)) + R"(,"params":)" + json::serialize(params) + "}";
  makeValidUTF8(frame);
  if (frame.size() > kPluginFrameLimit) {
    metrics::standalonePluginCalls().Inc({event, "error"});
    return;
  }
  if (outbound_.try_send(std::move(frame))) {
    metrics::standalonePluginCalls().Inc({event, "notified"});
    ringWriter();
  } else {
    metrics::standalonePluginDropped().Inc({"outbound"});
    metrics::standalonePluginCalls().Inc({event, "dropped"});
  }
}

// The sole writer to the plugin's standard input, so frames cannot interleave. It empties the
// queues before it waits; a frame queued between the last look and the wait leaves its token in
// the bell, so the wake-up is not lost.
asio::awaitable<void> standalonePluginRuntime::writeLoop() {
  static const char kNewline = '\n';
  for (;;) {
    std::string frame;
    // Replies to the plugin's own requests go first, so the server's traffic cannot starve them.
    if (replies_.try_receive(frame) || outbound_.try_receive(frame)) {
      // Frame and line feed go out in one composed write. async_write finishes only when both are
      // written or the pipe fails, and failure means the plugin can no longer be reached.
      std::array<asio::const_buffer, 2> bufs{asio::buffer(frame), asio::buffer(&kNewline, 1)};
      auto [ec, n] = co_await asio::async_write(stdin_, bufs, async::use_tuple);
      if (ec) {
        markDead();
        co_return;
      }
      continue;
    }
    auto woke = co_await (writerBell_.async_receive() || done_.async_wait(async::use_tuple));
    if (woke.index() == 1 || done_.fired()) co_return;
  }
}

// Splits the output into lines that may span several reads. With "abc" buffered, scanned is 3;
// when "d\ne" arrives the search starts at 3, finds the line feed at 4, handles "abcd" and keeps
// "e" with scanned back at 0.
asio::awaitable<void> standalonePluginRuntime::readLoop() {
  std::string buffer;
  buffer.reserve(kLineBufferStart);
  std::array<char, kLineBufferStart> chunk;
  std::size_t scanned = 0;  // bytes of `buffer` known to hold no line feed
  for (;;) {
    auto [ec, n] = co_await stdout_.async_read_some(asio::buffer(chunk), async::use_tuple);
    // Data is handled before the error, so bytes delivered together with an end of stream are not
    // lost.
    if (n > 0) {
      buffer.append(chunk.data(), n);
      for (;;) {
        const auto nl = buffer.find('\n', scanned);
        if (nl == std::string::npos) {
          scanned = buffer.size();
          break;
        }
        // A line and its line feed may take at most the frame limit.
        if (nl >= kPluginFrameLimit) {
          logging::error("Standalone plugin protocol stream failed", {{"err", "bufio.Scanner: token too long"}});
          markDead();
          co_return;
        }
        handleFrame(std::string_view(buffer).substr(0, nl));
        // handleFrame may have ended the runtime over a bad frame; the lines behind it are then
        // left unread.
        if (done_.fired()) co_return;
        buffer.erase(0, nl + 1);
        scanned = 0;
      }
      // With the buffer at the limit and no line feed in it, the line can no longer fit, so
      // reading stops before memory grows further.
      if (buffer.size() >= kPluginFrameLimit) {
        logging::error("Standalone plugin protocol stream failed", {{"err", "bufio.Scanner: token too long"}});
        markDead();
        co_return;
      }
    }
    if (ec) {
      if (ec == asio::error::eof) {
        // The last line counts even without its line feed.
        if (!buffer.empty() && !done_.fired()) handleFrame(buffer);
      } else if (ec != asio::error::operation_aborted && !done_.fired()) {
        logging::error("Standalone plugin protocol stream failed", {{"err", ec}});
      }
      markDead();
      co_return;
    }
  }
}

// Sorts one line: blank lines are skipped, a frame with a method is a request or notification,
// anything else is a reply. Invalid JSON, a wrong version or an unusable reply id ends the
// runtime, since the stream can no longer be relied on.
void standalonePluginRuntime::handleFrame(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  line = trim_space(line);
  if (line.empty()) return;
  auto decoded = decodeRPCMessage(line);
  if (!decoded || decoded->jsonrpc != "2.0") {
    logging::error("Standalone plugin emitted an invalid protocol frame");
    markDead();
    return;
  }
  standaloneRPCMessage& m = *decoded;
  if (!m.method.empty()) {
    // Copied before the message is moved into the queue, because the busy reply still needs it.
    // replyError stays silent if the id is absent or null.
    auto id = m.id;
    if (!inbound_.try_send(std::move(m))) {
      metrics::standalonePluginDropped().Inc({"inbound"});
      replyError(id, -32000, kErrBusy);
    }
    return;
  }
  const auto id = replyID(m.id);
  if (!id) {
    logging::error("Standalone plugin emitted a response with an invalid id");
    markDead();
    return;
  }
  std::shared_ptr<Mailbox> mailbox;
  {
    // The lock covers only the lookup. The shared pointer keeps the mailbox alive if the call
    // gives up and unregisters in the meantime.
    std::lock_guard lock(pendingMu_);
    if (auto it = pending_.find(*id); it != pending_.end()) mailbox = it->second;
  }
  // A second reply for the same call, or one for a call that gave up, is dropped.
  if (mailbox) (void)mailbox->try_send(std::move(m));
}

// Ends with the pipe, not with done_. The pipe stays open as long as some process still holds its
// write end.
asio::awaitable<void> standalonePluginRuntime::stderrLoop() {
  std::array<char, 4096> chunk;
  for (;;) {
    auto [ec, n] = co_await stderr_.async_read_some(asio::buffer(chunk), async::use_tuple);
    if (n > 0) (void)stderrWriter_.Write(std::string_view(chunk.data(), n));
    if (ec) co_return;
  }
}

asio::awaitable<void> standalonePluginRuntime::inboundLoop() {
  for (;;) {
    auto next = co_await (inbound_.async_receive() || done_.async_wait(async::use_tuple));
    if (next.index() == 1) co_return;
    auto [ec, request] = std::move(std::get<0>(next));
    // A request taken from the queue just as the runtime ended is not started.
    if (ec || done_.fired()) co_return;
    auto handling = awaitStandalonePluginRequest(tunnels_, request.method, request.params);
    auto outcome = co_await std::move(handling);
    // Without an id (or with a null one) the request was a notification: it ran, nothing is answered.
    if (!request.id || request.id->is_null()) continue;
    if (auto* err = std::get_if<standaloneRPCError>(&outcome)) {
      replyError(request.id, err->code, err->message);
      continue;
    }
    standaloneRPCMessage reply;
    reply.jsonrpc = "2.0";
    reply.id = request.id;
    reply.result = std::move(std::get<json::value>(outcome));
    enqueueReply(reply);
  }
}

void standalonePluginRuntime::replyError(const std::optional<json::value>& id, std::int64_t code, std::string message) {
  if (!id || id->is_null()) return;
  standaloneRPCMessage reply;
  reply.jsonrpc = "2.0";
  reply.id = id;
  reply.error = standaloneRPCError{code, std::move(message)};
  enqueueReply(reply);
}

void standalonePluginRuntime::enqueueReply(const standaloneRPCMessage& message) {
  std::string frame = encodeRPCMessage(message);
  if (frame.size() > kPluginFrameLimit) return;
  // A full reply queue drops the reply and counts it; waiting here would block the reader, which
  // also sends busy errors through this function.
  if (replies_.try_send(std::move(frame))) {
    ringWriter();
  } else {
    metrics::standalonePluginDropped().Inc({"reply"});
  }
}

// Waits for the child's exit, reaps it, logs a failure that was not our doing and ends the
// runtime. It is the only place that collects the child's status.
asio::awaitable<void> standalonePluginRuntime::exitWaiter() {
  int status = 0;
  // A process descriptor becomes readable when the process exits, so the wait fits in the event
  // loop without a blocked thread. The stream_descriptor owns it and closes it at the end of the
  // block.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  if (pidfd >= 0) {
    asio::posix::stream_descriptor exited(executor_, pidfd);
    co_await exited.async_wait(asio::posix::stream_descriptor::wait_read, async::use_tuple);
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  } else {
    // Kernels without process descriptors: a thread of its own waits, never an io thread.
    async::Completion reaped;
    // status is a local of this coroutine, which stays suspended until reaped fires; the reference
    // therefore remains valid while the thread writes to it.
    std::thread([pid = pid_, &status, reaped]() mutable {
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      reaped.fire();
    }).detach();
    co_await reaped.async_wait(async::use_tuple);
  }
  // Once reaped, the number in pid_ may be given to another process. cancelChild and markDead
  // check this flag before they signal.
  processExited_ = true;
  const bool failed = !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  if (failed && !cancelled_) {
    // Reads for example "signal: Killed" or "exit status 127".
    const std::string err = WIFSIGNALED(status) ? "signal: " + std::string(::strsignal(WTERMSIG(status)))
                                                : "exit status " + std::to_string(WEXITSTATUS(status));
    logging::error("Standalone plugin exited", {{"err", err}});
  }
  markDead();
}

// Whether the child has exited, reaped or not (a zombie that the exit waiter has yet to collect).
static bool childExited(pid_t pid) {
  siginfo_t info{};
  // WNOWAIT leaves the exit status for exitWaiter to collect, and WNOHANG returns at once. A
  // running child leaves si_pid at 0, which does not match; an error means there is no such child
  // to wait for and counts as exited.
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == pid;
}

void standalonePluginRuntime::cancelChild() {
  if (processExited_ || pid_ <= 0 || childExited(pid_)) return;
  // Only a child that was still running counts as killed by us: one that had already exited on its own
  // (its output's end usually arrives first) still gets its exit status logged.
  if (cancelled_.exchange(true)) return;
  ::kill(pid_, SIGKILL);
}

void standalonePluginRuntime::markDead() {
  // Several loops can notice the end at about the same time, and retirement or a failed start can
  // ask for it too; the body runs once.
  std::call_once(deadOnce_, [this] {
    {
      // Only the installed plugin may clear the gauge. A retired runtime, or a fresh one that
      // failed, ends here as well and must not report its healthy successor or predecessor as
      // unavailable.
      std::shared_lock lock(g_plugin_mu);
      if (g_plugin.get() == this) metrics::standalonePluginAvailable().Set(0);
    }
    // Wakes pending calls, the writer, idle inbound workers and a retiring task at once, without
    // waiting for the process to go.
    done_.fire();
    cancelChild();
    // The whole group, also when the plugin itself has just exited but is not reaped yet: what it started
    // must not outlive it.
    if (!processExited_ && pid_ > 0) ::kill(-pid_, SIGKILL);
    // The descriptors belong to the plugin thread. Standard error is left to drain to its end, so the
    // last words of a plugin that exited are still shown.
    asio::post(executor_, [self = shared_from_this()] {
      // Closing the descriptors aborts a read or write still in progress, and so lets those loops
      // finish. readLoop recognises the abort and does not log it as a stream failure.
      boost::system::error_code ignored;
      self->stdin_.close(ignored);
      self->stdout_.close(ignored);
    });
  });
}

std::size_t standalonePluginRuntime::pendingCount() const {
  std::lock_guard lock(pendingMu_);
  return pending_.size();
}

// Returns at once; the task holds the runtime while calls in flight finish. Use it after another
// plugin has been installed, so that new calls go to that one.
void standalonePluginRuntime::retire() {
  async::spawn(executor_, [self = shared_from_this()]() { return self->retireTask(); }, "retireTask");
}

asio::awaitable<void> standalonePluginRuntime::retireTask() {
  // Set once, outside the loop, so it bounds the whole retirement, while tick is set anew on each
  // round. If calls are still pending at the limit they are ended with "plugin unavailable".
  asio::steady_timer limit(executor_, kPluginRetireLimit);
  asio::steady_timer tick(executor_);
  for (;;) {
    if (pendingCount() == 0) {
      markDead();
      co_return;
    }
    tick.expires_after(kRetireTick);
    auto woke = co_await (done_.async_wait(async::use_tuple) || tick.async_wait(async::use_tuple) ||
                          limit.async_wait(async::use_tuple));
    if (woke.index() == 0) co_return;
    if (woke.index() == 2) {
      markDead();
      co_return;
    }
  }
}

// ---- Manifest ---------------------------------------------------------------------------------------

namespace {

base::Result<std::int64_t> readInt(const json::object& o, std::string_view key, std::int64_t def) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return def;
  const json::value& v = it->value();
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(v.get_uint64());
  }
  return typeError(key, v, "integer");
}

std::string goQuote(std::string_view s) { return logging::quote(s); }

}  // namespace

// Checks JSON types only; installManifest judges the values. An object without protocol_version
// decodes with version 0 and is then refused as unsupported. Unknown keys are ignored.
base::Result<standalonePluginManifest> decodeStandalonePluginManifest(const json::value& v) {
  standalonePluginManifest m;
  if (v.is_null()) return m;
  if (!v.is_object()) return typeError("result", v, "object");
  const json::object& o = v.get_object();
  if (auto r = readString(o, "auth_mode", m.AuthMode); !r) return r.error();
  auto version = readInt(o, "protocol_version", 0);
  if (!version) return version.error();
  m.ProtocolVersion = *version;
  if (auto r = readString(o, "name", m.Name); !r) return r.error();
  if (auto r = readString(o, "version", m.Version); !r) return r.error();
  if (auto it = o.find("subscriptions"); it != o.end() && !it->value().is_null()) {
    if (!it->value().is_array()) return typeError("subscriptions", it->value(), "array");
    for (const json::value& item : it->value().get_array()) {
      standalonePluginSubscription s;
      // A null entry is kept as a default subscription and not skipped, so installManifest still
      // gets to judge it.
      if (!item.is_null()) {
        if (!item.is_object()) return typeError("subscriptions", item, "object");
        const json::object& so = item.get_object();
        if (auto r = readString(so, "event", s.Event); !r) return r.error();
        auto timeout = readInt(so, "timeout_ms", 0);
        if (!timeout) return timeout.error();
        s.TimeoutMS = *timeout;
        if (auto r = readString(so, "on_error", s.OnError); !r) return r.error();
      }
      m.Subscriptions.push_back(std::move(s));
    }
  }
  return m;
}

// Validates everything before it stores anything, so a refused manifest leaves the runtime's state
// as it was.
base::Result<void> standalonePluginRuntime::installManifest(standalonePluginManifest m) {
  if (m.ProtocolVersion != 1) return base::Error("unsupported protocol version " + std::to_string(m.ProtocolVersion));
  m.Name = sanitizeStandaloneValue(m.Name, 100);
  m.Version = sanitizeStandaloneValue(m.Version, 100);
  // Tested after sanitizing, so a name of which nothing remains is refused too.
  if (m.Name.empty()) return base::Error("plugin name is required");
  if (m.Subscriptions.size() > 5) return base::Error("too many plugin subscriptions");
  std::map<std::string, standalonePluginSubscription, std::less<>> subs;
  for (const auto& s : m.Subscriptions) {
    if (std::find(kEvents.begin(), kEvents.end(), s.Event) == kEvents.end()) {
      return base::Error("unsupported event " + goQuote(s.Event));
    }
    if (subs.count(s.Event)) return base::Error("duplicate event " + goQuote(s.Event));
    // The check events expect an answer, so they need a time limit and a rule for failures. Both
    // bounds are included: 100 and 5000 pass, 99 and 5001 do not. For tunnel.started and
    // tunnel.stopped the two fields are not examined.
    const bool check = s.Event == "auth.check" || s.Event == "tunnel.check" || s.Event == "private-tcp.connect.check";
    if (check) {
      if (s.TimeoutMS < 100 || s.TimeoutMS > 5000) {
        return base::Error("timeout_ms for " + s.Event + " must be between 100 and 5000");
      }
      if (s.OnError != "allow" && s.OnError != "deny") return base::Error("on_error for " + s.Event + " must be allow or deny");
    }
    subs.emplace(s.Event, s);
  }
  if (m.AuthMode != "" && m.AuthMode != "keys" && m.AuthMode != "plugin") {
    return base::Error("manifest auth_mode must be keys or plugin");
  }
  const std::string& mode = settings().auth_mode;
  // When the plugin decides who may log in, a failed or late auth.check must count as a refusal.
  // The subscription is therefore required, with on_error=deny.
  if (mode == "plugin" || (mode == "auto" && m.AuthMode == "plugin")) {
    auto it = subs.find("auth.check");
    if (it == subs.end() || it->second.OnError != "deny") {
      return base::Error("plugin auth mode requires auth.check with on_error=deny");
    }
  }
  // Exclusive, as readers on other threads may ask for the manifest or a subscription. Those
  // accessors return copies, so nothing they hand out depends on the lock.
  std::unique_lock lock(manifestMu_);
  manifest_ = std::move(m);
  subscriptions_ = std::move(subs);
  return {};
}

std::optional<standalonePluginSubscription> standalonePluginRuntime::subscription(std::string_view event) const {
  std::shared_lock lock(manifestMu_);
  auto it = subscriptions_.find(event);
  if (it == subscriptions_.end()) return std::nullopt;
  return it->second;
}

std::string standalonePluginRuntime::manifestAuthMode() const {
  std::shared_lock lock(manifestMu_);
  return manifest_.AuthMode;
}

standalonePluginManifest standalonePluginRuntime::manifest() const {
  std::shared_lock lock(manifestMu_);
  return manifest_;
}

// ---- Start and replacement --------------------------------------------------------------------------

asio::awaitable<base::Result<std::shared_ptr<standalonePluginRuntime>>> startStandalonePlugin(std::string command,
                                                                                             TunnelState& tunnels) {
  auto runtime =
      std::make_shared<standalonePluginRuntime>(standalonePluginRuntime::Passkey{}, std::move(command), tunnels);
  // The order is fixed: the process first, then the loops, then the initialize call, which needs
  // the loops to carry it.
  if (auto spawned = runtime->spawn(); !spawned) co_return spawned.error();
  runtime->startTasks();

  json::array events, methods;
  for (auto e : kEvents) events.emplace_back(e);
  for (auto m : kMethods) methods.emplace_back(m);
  json::object params;
  params["protocol_version"] = 1;
  params["auth_mode"] = settings().auth_mode;
  params["events"] = std::move(events);
  params["methods"] = std::move(methods);
  auto result = co_await runtime->call(kPluginInitializeTimeout, "plugin.initialize", std::move(params));
  base::Result<standalonePluginManifest> manifest = result ? decodeStandalonePluginManifest(*result)
                                                           : base::Result<standalonePluginManifest>(result.error());
  // Marks a reply that arrived but could not be decoded; a failed call keeps its own text. Both
  // then get the "initialize plugin: " prefix.
  if (result && !manifest) manifest = base::Error("decode plugin result: " + manifest.error().message());
  if (!manifest) {
    // Needed on each failure after the spawn: the loops and the child would otherwise go on
    // running with nobody using them.
    runtime->markDead();
    co_return base::Error("initialize plugin: " + manifest.error().message());
  }
  if (auto installed = runtime->installManifest(std::move(*manifest)); !installed) {
    runtime->markDead();
    co_return base::Error("validate plugin manifest: " + installed.error().message());
  }
  co_return runtime;
}

std::shared_ptr<standalonePluginRuntime> currentStandalonePlugin() {
  std::shared_lock lock(g_plugin_mu);
  return g_plugin;
}

// With mode "plugin" the answer is yes even when no plugin is running. With "auto" the running
// plugin's manifest decides, and a null plugin means no. Any other mode leaves authentication with
// the server.
bool standalonePluginOwnsAuth(const standalonePluginRuntime* plugin) {
  const std::string& mode = settings().auth_mode;
  if (mode == "plugin") return true;
  if (mode == "auto") return plugin != nullptr && plugin->manifestAuthMode() == "plugin";
  return false;
}

namespace {

// Installs the configured plugin, or removes the current one if the command is blank. The old
// plugin keeps serving until the new one is ready, and a failed start leaves it in place.
asio::awaitable<base::Result<void>> replaceOnPluginThread(TunnelState& tunnels) {
  const std::string command(trim_space(settings().plugin_command));
  if (command.empty()) {
    std::shared_ptr<standalonePluginRuntime> old;
    {
      std::unique_lock lock(g_plugin_mu);
      old = std::move(g_plugin);
      g_plugin.reset();
      // Cleared here because markDead will no longer find this runtime in g_plugin. markDead
      // itself runs after the block, as it locks the same mutex.
      metrics::standalonePluginAvailable().Set(0);
    }
    if (old) old->markDead();
    co_return base::Result<void>{};
  }
  auto started = co_await startStandalonePlugin(command, tunnels);
  if (!started) co_return started.error();
  std::shared_ptr<standalonePluginRuntime> fresh = std::move(*started);
  // Read after the start has finished, because another replacement may have completed during that
  // wait. From here to the swap there is no co_await, so none can slip in between.
  auto old = currentStandalonePlugin();
  // In "auto" mode, going from a plugin whose manifest says "plugin" to one that says "keys" would
  // change who authenticates, so it is refused and the old plugin stays. Without an old plugin
  // there is nothing to compare.
  if (old && standalonePluginOwnsAuth(old.get()) != standalonePluginOwnsAuth(fresh.get())) {
    fresh->markDead();
    co_return base::Error("changing plugin authentication ownership requires a Zelvio restart");
  }
  {
    std::unique_lock lock(g_plugin_mu);
    // A runtime that died before it was installed has already passed its one chance to clear the
    // gauge. Installing it would leave the gauge at 1 for a dead plugin.
    if (fresh->dead()) {
      lock.unlock();
      fresh->markDead();
      co_return base::Error("replacement plugin exited during initialization");
    }
    old = std::move(g_plugin);
    g_plugin = fresh;
    metrics::standalonePluginAvailable().Set(1);
  }
  // Retired and not killed, so calls already sent to the old plugin can still get their answers.
  if (old) old->retire();
  const auto manifest = fresh->manifest();
  logging::info("Initialized standalone plugin",
                {{"name", manifest.Name},
                 {"version", manifest.Version},
                 {"subscriptions", static_cast<std::int64_t>(manifest.Subscriptions.size())}});
  co_return base::Result<void>{};
}

}  // namespace

asio::awaitable<base::Result<void>> replaceStandalonePluginAsync(TunnelState& tunnels) {
  // Runs the work on the plugin thread and resumes the caller on its own executor, without
  // blocking a thread meanwhile.
  co_return co_await asio::co_spawn(standalonePluginExecutor(), replaceOnPluginThread(tunnels), asio::use_awaitable);
}

// Blocks the calling thread until the replacement has finished. It must not be called on the
// plugin thread: the work needs that thread and would wait for itself forever.
base::Result<void> replaceStandalonePlugin(TunnelState& tunnels) {
  return asio::co_spawn(standalonePluginExecutor(), replaceOnPluginThread(tunnels), asio::use_future).get();
}

}  // namespace sshtunnel

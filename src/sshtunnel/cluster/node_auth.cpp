/*
 * Runs both ends of a challenge-response handshake on a stream and hands back the peer's node id
 * or an error. Each end checks its own credentials, arms a Deadline that closes the stream when
 * time is up, swaps greetings, and computes NodeAuthProof twice: once for what it sends and once
 * for what it expects. The listener proves itself first, and the dialer sends its own proof only
 * after checking that one. Both ends must feed the nonces and ids in dialer-then-listener order,
 * or the proofs will not match.
 */
#include "sshtunnel/cluster/node_auth.h"

#include "async/task.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <memory>
#include <stdexcept>
#include <vector>

namespace sshtunnel::cluster {

namespace {

constexpr std::string_view kMagic = "STNODE1\n";  // protocol and version, so a stray client fails at once
constexpr std::uint8_t kAccepted = 1;

// The explicit length keeps the trailing NUL in the label, where a plain conversion from the
// literal would stop before it: 29 characters and the NUL make 30. A changed label needs a new
// count, and every node must hash the same bytes.
constexpr std::string_view kDialerLabel{"sshtunnel node auth v1 dialer\0", 30};
constexpr std::string_view kListenerLabel{"sshtunnel node auth v1 listener\0", 32};

const std::string kErrTimeout = "node authentication timed out";
const std::string kErrClosed = "connection closed during node authentication";
const std::string kErrMagic = "not a cluster node (unexpected greeting)";
const std::string kErrNodeId = "peer sent an invalid node id";
const std::string kErrProof = "peer's proof is wrong (different cluster secret, or a replayed exchange)";
const std::string kErrRefused = "peer refused this node's proof (different cluster secret)";
const std::string kErrNoSecret = "no cluster secret";

NodeNonce freshNonce() {
  NodeNonce n{};
  // A predictable nonce would let a recorded exchange be replayed: without randomness, fail.
  if (RAND_bytes(n.data(), static_cast<int>(n.size())) != 1) throw std::runtime_error("RAND_bytes failed");
  return n;
}

// Closes the stream when the exchange outlives its time limit, so the pending read or write ends with an
// error. Lives on the exchange's executor, which is the stream's.
class Deadline {
 public:
  Deadline(asio::any_io_executor ex, async::Stream& stream, std::chrono::nanoseconds timeout)
      : timer_(ex), state_(std::make_shared<State>()) {
    timer_.expires_after(timeout);
    // The handler holds its own reference to the state, since it may run after the Deadline is
    // gone. The stream is captured by plain reference and is touched only while `finished` is
    // unset.
    timer_.async_wait([state = state_, &stream](const async::error_code& ec) {
      if (ec || state->finished) return;
      // Set before the close, so that the read or write the close breaks off finds passed() true
      // and reports a timeout.
      state->passed = true;
      stream.close();
    });
  }
  ~Deadline() {
    // Cancelling does not recall a handler that is already queued with a success code; this flag
    // stops such a handler from closing a stream that the caller now uses for other traffic.
    state_->finished = true;
    timer_.cancel();
  }
  bool passed() const { return state_->passed; }

 private:
  struct State {
    bool finished = false;
    bool passed = false;
  };
  asio::steady_timer timer_;
  std::shared_ptr<State> state_;
};

// Reads until n bytes are in, over as many reads as it takes. An error that arrives together with
// the last bytes is ignored: 32 of 32 bytes with eof is a success, 20 of 32 with eof returns eof.
asio::awaitable<async::error_code> readExact(async::Stream& stream, std::uint8_t* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    auto r = co_await stream.read_some(asio::buffer(out + got, n - got));
    got += r.bytes;
    if (r.ec && got < n) co_return r.ec;
  }
  co_return async::error_code{};
}

// The deadline is asked first, because a stream closed by the timer also fails with an ordinary
// I/O error.
base::Error ioError(const Deadline& deadline, const async::error_code& ec) {
  if (deadline.passed()) return base::Error(kErrTimeout);
  if (ec == asio::error::eof) return base::Error(kErrClosed);
  return base::Error::wrap(kErrClosed, base::Error::from_code(ec));
}

// The length goes into one byte, so an id may have at most 255 bytes; 256 would be written as 0.
void appendId(std::string& out, std::string_view id) {
  out.push_back(static_cast<char>(id.size()));
  out.append(id);
}

// magic, nonce, id length, id: the opening of the hello and of the reply.
std::string greeting(const NodeNonce& nonce, std::string_view id) {
  std::string out(kMagic);
  out.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());
  appendId(out, id);
  return out;
}

struct Greeting {
  NodeNonce nonce{};
  std::string id;
};

asio::awaitable<base::Result<Greeting>> readGreeting(async::Stream& stream, const Deadline& deadline) {
  // The fixed part is read in one go: 8 bytes of magic, 32 of nonce and 1 of id length, 41 in all.
  // Nothing beyond the greeting is consumed, so the proof that may follow stays in the stream.
  std::array<std::uint8_t, kMagic.size() + kNodeNonceSize + 1> head{};
  if (auto ec = co_await readExact(stream, head.data(), head.size())) co_return ioError(deadline, ec);
  if (std::string_view(reinterpret_cast<const char*>(head.data()), kMagic.size()) != kMagic) {
    co_return base::Error(kErrMagic);
  }
  Greeting g;
  std::copy_n(head.begin() + kMagic.size(), kNodeNonceSize, g.nonce.begin());
  const std::size_t idLen = head.back();
  if (idLen == 0) co_return base::Error(kErrNodeId);
  g.id.resize(idLen);
  if (auto ec = co_await readExact(stream, reinterpret_cast<std::uint8_t*>(g.id.data()), idLen)) {
    co_return ioError(deadline, ec);
  }
  if (!ValidNodeId(g.id)) co_return base::Error(kErrNodeId);
  co_return g;
}

asio::awaitable<async::error_code> writeAll(async::Stream& stream, std::string_view bytes) {
  auto r = co_await stream.write_one(asio::buffer(bytes.data(), bytes.size()));
  co_return r.ec;
}

// CRYPTO_memcmp takes the same time wherever the bytes differ, so the timing does not tell how
// much of a proof was right.
bool sameProof(const NodeProof& a, const NodeProof& b) { return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0; }

// Runs before the timer starts and before any byte is sent, so a misconfigured node fails locally.
base::Result<void> checkSelf(const NodeCredentials& self) {
  if (self.secret.empty()) return base::Error(kErrNoSecret);
  if (!ValidNodeId(self.nodeId)) return base::Error("invalid node id " + self.nodeId);
  return {};
}

}  // namespace

bool ValidNodeId(std::string_view id) {
  if (id.empty() || id.size() > kMaxNodeIdSize) return false;
  for (char c : id) {
    // Bytes above 0x7F fail either way: they are negative where char is signed, and greater than
    // '~' where it is unsigned.
    if (c <= ' ' || c > '~') return false;
  }
  return true;
}

NodeProof NodeAuthProof(std::string_view secret, NodeRole role, const NodeNonce& dialerNonce,
                        const NodeNonce& listenerNonce, std::string_view dialerId, std::string_view listenerId) {
  // Everything ahead of the ids has a fixed size for a given role. For the dialer role with ids
  // "a" and "bc" the message is 30 + 32 + 32 + 2 + 3 = 99 bytes.
  std::string message(role == NodeRole::kDialer ? kDialerLabel : kListenerLabel);
  message.append(reinterpret_cast<const char*>(dialerNonce.data()), dialerNonce.size());
  message.append(reinterpret_cast<const char*>(listenerNonce.data()), listenerNonce.size());
  appendId(message, dialerId);
  appendId(message, listenerId);
  NodeProof proof{};
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
            reinterpret_cast<const unsigned char*>(message.data()), message.size(), proof.data(), &len) ||
      len != proof.size()) {
    throw std::runtime_error("HMAC-SHA256 failed");
  }
  return proof;
}

asio::awaitable<base::Result<std::string>> AuthenticateDialer(async::Stream& stream, const NodeCredentials& self,
                                                              std::chrono::nanoseconds timeout) {
  if (auto ok = checkSelf(self); !ok) co_return ok.error();
  Deadline deadline(co_await asio::this_coro::executor, stream, timeout);
  const NodeNonce mine = freshNonce();
  const std::string hello = greeting(mine, self.nodeId);
  if (auto ec = co_await writeAll(stream, hello)) co_return ioError(deadline, ec);

  auto reply = co_await readGreeting(stream, deadline);
  if (!reply) co_return reply.error();
  NodeProof theirs{};
  if (auto ec = co_await readExact(stream, theirs.data(), theirs.size())) co_return ioError(deadline, ec);
  const NodeProof expected =
      NodeAuthProof(self.secret, NodeRole::kListener, mine, reply->nonce, self.nodeId, reply->id);
  // Checked before this node's own proof is made, so a peer without the secret gets nothing but
  // the hello.
  if (!sameProof(theirs, expected)) co_return base::Error(kErrProof);

  const NodeProof proof = NodeAuthProof(self.secret, NodeRole::kDialer, mine, reply->nonce, self.nodeId, reply->id);
  const std::string_view proofBytes(reinterpret_cast<const char*>(proof.data()), proof.size());
  if (auto ec = co_await writeAll(stream, proofBytes)) co_return ioError(deadline, ec);
  std::uint8_t verdict = 0;
  if (auto ec = co_await readExact(stream, &verdict, 1)) {
    // The listener closes without a word when it refuses a proof.
    co_return deadline.passed() ? base::Error(kErrTimeout) : base::Error(kErrRefused);
  }
  if (verdict != kAccepted) co_return base::Error(kErrRefused);
  co_return std::move(reply->id);
}

asio::awaitable<base::Result<std::string>> AuthenticateListener(async::Stream& stream, const NodeCredentials& self,
                                                                std::chrono::nanoseconds timeout) {
  if (auto ok = checkSelf(self); !ok) co_return ok.error();
  Deadline deadline(co_await asio::this_coro::executor, stream, timeout);
  auto hello = co_await readGreeting(stream, deadline);
  if (!hello) co_return hello.error();

  // Drawn anew for each exchange, and only once a readable hello has arrived.
  const NodeNonce mine = freshNonce();
  const NodeProof proof = NodeAuthProof(self.secret, NodeRole::kListener, hello->nonce, mine, hello->id, self.nodeId);
  std::string reply = greeting(mine, self.nodeId);
  reply.append(reinterpret_cast<const char*>(proof.data()), proof.size());
  if (auto ec = co_await writeAll(stream, reply)) co_return ioError(deadline, ec);

  NodeProof theirs{};
  if (auto ec = co_await readExact(stream, theirs.data(), theirs.size())) co_return ioError(deadline, ec);
  const NodeProof expected = NodeAuthProof(self.secret, NodeRole::kDialer, hello->nonce, mine, hello->id, self.nodeId);
  // Nothing is written on a mismatch; the dialer learns of the refusal when the caller closes the
  // stream, and would otherwise wait for its own timeout.
  if (!sameProof(theirs, expected)) co_return base::Error(kErrProof);
  const char accepted = static_cast<char>(kAccepted);
  if (auto ec = co_await writeAll(stream, std::string_view(&accepted, 1))) co_return ioError(deadline, ec);
  co_return std::move(hello->id);
}

}  // namespace sshtunnel::cluster

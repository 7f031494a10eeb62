#include "ssh/transport.h"

#include "async/task.h"
#include "ssh/messages.h"
#include "ssh/wire.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

namespace ssh {
namespace {

// Connections configured alike share one copy of their KEXINIT template. Entries of configurations no
// connection uses any more are dropped when the next one is interned.
std::shared_ptr<const std::string> shared_template(std::string encoded) {
  static std::mutex mu;
  static std::map<std::string, std::weak_ptr<const std::string>, std::less<>> interned;
  std::lock_guard lock(mu);
  std::erase_if(interned, [](const auto& e) { return e.second.expired(); });
  auto& slot = interned[encoded];
  if (auto s = slot.lock()) return s;
  auto s = std::make_shared<const std::string>(std::move(encoded));
  slot = s;
  return s;
}

// An idle connection keeps no more than this much read buffer; traffic grows it in one step to kReadChunk
// (or the packet's size), so bulk transfers read in large pieces. The large buffer is kept while reads
// keep bringing more than kIdleReadBuffer (bulk data) and given back after a small one, so a busy
// connection does not free and regrow it for every batch of packets.
constexpr std::size_t kIdleReadBuffer = 2048;
constexpr std::size_t kReadChunk = 64 * 1024;
// Likewise for writes: a write buffer is kept for the next batch while batches are large (and never above
// kKeptWriteBuffer); after a small batch that left nothing queued both buffers are given back.
constexpr std::size_t kIdleWriteBuffer = 4096;
constexpr std::size_t kKeptWriteBuffer = 1024 * 1024;
// Packets queued while our key exchange is under way: any packet while the queue is below the first bound,
// small ones (channel control, replies) up to the second.
constexpr std::size_t kDeferredBulkLimit = 64 * 1024;
constexpr std::size_t kDeferredLimit = 1024 * 1024;
constexpr std::size_t kSmallPacket = 512;
constexpr const char* kErrTooNoisy = "too many messages before authentication";

constexpr std::string_view kServerSigAlgs =
    "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,rsa-sha2-512,rsa-sha2-256";

std::vector<std::string> split_names(std::string_view list) {
  std::vector<std::string> out;
  while (!list.empty()) {
    auto comma = list.find(',');
    auto name = list.substr(0, comma);
    if (!name.empty()) out.emplace_back(name);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

template <class Pred>
std::vector<std::string> supported(const std::vector<std::string>& wanted, std::string_view defaults, Pred ok) {
  std::vector<std::string> out;
  for (auto& name : wanted.empty() ? split_names(defaults) : wanted) {
    if (ok(name) && std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
  }
  return out;
}

bool contains(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace

std::string default_server_version() { return std::string("SSH-2.0-sshtunnel_") + SSHTUNNEL_VERSION; }

VersionLine scan_version_line(std::string_view data) {
  VersionLine v;
  const std::size_t window = std::min(data.size(), kMaxVersionLine);
  const auto lf = data.substr(0, window).find('\n');
  if (lf == std::string_view::npos) {
    v.status = data.size() >= kMaxVersionLine ? VersionLine::Status::too_long : VersionLine::Status::incomplete;
    return v;
  }
  v.consumed = lf + 1;
  v.text = data.substr(0, lf);
  if (!v.text.empty() && v.text.back() == '\r') v.text.remove_suffix(1);
  v.status = v.text.starts_with("SSH-") ? VersionLine::Status::line : VersionLine::Status::other_line;
  return v;
}

bool supported_client_version(std::string_view line) {
  // Printable text only (RFC 4253 4.2): the line is logged and handed to the plugin as it is.
  for (const char c : line) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  return line.starts_with("SSH-2.0-") || line.starts_with("SSH-1.99-");
}

// A wake-up for coroutines of one connection: wait() suspends until the next notify(). Waiters re-check
// their condition in a loop, so a spurious wake-up is harmless.
class Transport::Signal {
 public:
  explicit Signal(const asio::any_io_executor& ex) : timer_(ex, asio::steady_timer::time_point::max()) {}
  asio::awaitable<void> wait() { co_await timer_.async_wait(async::use_tuple); }
  void notify() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

Transport::Transport(std::unique_ptr<async::Stream> stream, const TransportConfig& config)
    : stream_(std::move(stream)),
      executor_(stream_->get_executor()),
      host_keys_(config.host_keys),
      rekey_bytes_(config.rekey_bytes),
      rekey_interval_(config.rekey_interval),
      client_rekey_interval_(config.client_rekey_interval),
      server_version_(config.server_version),
      opener_(PacketOpener::none()),
      sealer_(PacketSealer::none()),
      written_(std::make_unique<Signal>(executor_)),
      kex_done_(std::make_unique<Signal>(executor_)),
      last_kex_(std::chrono::steady_clock::now()) {
  KexInit k;
  k.kex = supported(config.kex_algorithms, default_kex_algorithms(),
                    [](const std::string& n) { return find_kex(n) != nullptr; });
  for (const auto& key : host_keys_) {
    for (auto& alg : signature_algorithms_for(key.public_key().type())) {
      if ((config.host_key_algorithms.empty() || contains(config.host_key_algorithms, alg)) &&
          !contains(k.host_key, alg)) {
        k.host_key.push_back(alg);
      }
    }
  }
  k.cipher_c2s = supported(config.ciphers, default_ciphers(),
                           [](const std::string& n) { return find_cipher(n) != nullptr; });
  k.cipher_s2c = k.cipher_c2s;
  k.mac_c2s = supported(config.macs, default_macs(), [](const std::string& n) { return find_mac(n) != nullptr; });
  k.mac_s2c = k.mac_c2s;
  k.compression_c2s = {"none"};
  k.compression_s2c = {"none"};
  server_kexinit_template_ = shared_template(k.encode());
}

KexInit Transport::kexinit_to_send() const {
  // Our own encoding: it parses.
  KexInit k = KexInit::parse(*server_kexinit_template_).value();
  RAND_bytes(k.cookie.data(), static_cast<int>(k.cookie.size()));
  return k;
}

Transport::~Transport() = default;

asio::awaitable<base::Result<void>> Transport::start() {
  // Our line and our KEXINIT go out in one write; the client may be sending its own meanwhile.
  const std::string line = server_version_ + "\r\n";
  std::memcpy(pending_.prepare(line.size()), line.data(), line.size());
  pending_.commit(line.size());
  auto sent = co_await send_kexinit();
  if (!sent) co_return sent.error();

  std::size_t preamble = 0;
  for (;;) {
    const std::size_t avail = rbuf_.size() - rstart_;
    auto v = scan_version_line(
        std::string_view(reinterpret_cast<const char*>(rbuf_.data()) + rstart_, avail));
    if (v.status == VersionLine::Status::line) {
      client_version_.assign(v.text);
      rstart_ += v.consumed;
      break;
    }
    if (v.status == VersionLine::Status::too_long) {
      co_return co_await fail(disconnect::kProtocolError, "identification line too long");
    }
    if (v.status == VersionLine::Status::other_line) {
      preamble += v.consumed;
      rstart_ += v.consumed;
      if (preamble > kMaxVersionPreamble) {
        co_return co_await fail(disconnect::kProtocolError, "no identification line");
      }
      continue;
    }
    auto more = co_await fill(avail + 1);
    if (!more) co_return more.error();
  }
  if (!supported_client_version(client_version_)) {
    co_return co_await fail(disconnect::kProtocolVersionNotSupported, "protocol version not supported");
  }

  // The first key exchange. Before the client's KEXINIT only the generic transport messages may come
  // (and, with strict key exchange, not even those: run_kex checks KEXINIT came first).
  for (;;) {
    auto p = co_await read_packet();
    if (!p) co_return p.error();
    switch (p->type) {
      case msg::kDisconnect:
        co_return peer_disconnected(p->payload);
      case msg::kIgnore:
      case msg::kDebug:
      case msg::kUnimplemented:
        if (!noise_allowed()) co_return co_await fail(disconnect::kProtocolError, kErrTooNoisy);
        continue;
      case msg::kKexInit:
        co_return co_await run_kex(*p);
      default:
        co_return co_await fail(disconnect::kProtocolError, "message before key exchange");
    }
  }
}

base::Error Transport::peer_disconnected(std::string_view payload) {
  wire::Reader r(payload.substr(1));
  r.uint32();
  auto text = r.string().value_or("");
  failed_ = base::Error("disconnected by peer: " + std::string(text.substr(0, 256)));
  close();
  return *failed_;
}

asio::awaitable<base::Result<void>> Transport::fill(std::size_t n) {
  while (rbuf_.size() - rstart_ < n) {
    if (failed_) co_return *failed_;
    if (rstart_ + n > rbuf_.capacity()) {
      rbuf_.consume_front(rstart_);
      rstart_ = 0;
    }
    if (n > rbuf_.capacity()) {
      // Grown as bytes arrive, at most doubling what is there: a claimed packet length is only a claim.
      rbuf_.reserve(n <= kIdleReadBuffer ? kIdleReadBuffer
                                         : std::min(std::max(n, kReadChunk), std::max(kReadChunk, 2 * rbuf_.size())));
    }
    auto r = co_await stream_->read_some(
        asio::buffer(rbuf_.data() + rbuf_.size(), rbuf_.capacity() - rbuf_.size()));
    if (r.ec) {
      if (!failed_) {
        failed_ = r.ec == asio::error::eof ? base::Error("connection closed by peer", r.ec)
                                           : base::Error::wrap("read", base::Error::from_code(r.ec));
      }
      close();
      co_return *failed_;
    }
    rbuf_.commit(r.bytes);
    last_read_ = r.bytes;
  }
  co_return base::Result<void>();
}

void Transport::drop_last_packet() {
  rstart_ += last_packet_size_;
  last_packet_size_ = 0;
  if (rstart_ == rbuf_.size()) {
    rbuf_.clear();
    rstart_ = 0;
    if (rbuf_.capacity() > kIdleReadBuffer && last_read_ <= kIdleReadBuffer) rbuf_.release();
  }
}

asio::awaitable<void> Transport::await_data() {
  drop_last_packet();
  if (!failed_) (void)co_await fill(opener_->first_block_size());
}

asio::awaitable<base::Result<Transport::Packet>> Transport::read_packet() {
  drop_last_packet();
  auto got = co_await fill(opener_->first_block_size());
  if (!got) co_return got.error();
  auto length = opener_->packet_length(recv_seq_, rbuf_.data() + rstart_);
  if (!length) co_return co_await fail(disconnect_reason(length.error()), length.error().message());
  const std::size_t wire_size = opener_->wire_size(*length);
  got = co_await fill(wire_size);
  if (!got) co_return got.error();
  auto payload = opener_->open(recv_seq_, rbuf_.data() + rstart_, *length);
  if (!payload) co_return co_await fail(disconnect_reason(payload.error()), payload.error().message());
  last_packet_size_ = wire_size;
  bytes_in_ += wire_size;
  if (stamp_arrivals_) last_arrival_ = std::chrono::steady_clock::now();
  const std::uint32_t seq = recv_seq_++;
  if (payload->empty()) co_return co_await fail(disconnect::kProtocolError, "empty packet");
  co_return Packet{(*payload)[0],
                   std::string_view(reinterpret_cast<const char*>(payload->data()), payload->size()), seq};
}

asio::awaitable<base::Result<Message>> Transport::read() {
  for (;;) {
    if (failed_) co_return *failed_;
    if (rekey_enabled_ && !kex_in_progress_ && rekey_due()) {
      auto r = co_await send_kexinit();
      if (!r) co_return r.error();
    }
    auto p = co_await read_packet();
    if (!p) co_return p.error();
    switch (p->type) {
      case msg::kDisconnect:
        co_return peer_disconnected(p->payload);
      case msg::kIgnore:
      case msg::kDebug:
      case msg::kUnimplemented:
        if (!noise_allowed()) co_return co_await fail(disconnect::kProtocolError, kErrTooNoisy);
        continue;
      case msg::kKexInit: {
        if (!kex_in_progress_) {
          if (!client_rekey_allowed()) {
            co_return co_await fail(disconnect::kProtocolError, authenticated_ ? "key re-exchange too frequent"
                                                                               : "key re-exchange before authentication");
          }
          last_client_rekey_ = std::chrono::steady_clock::now();
        }
        auto r = co_await run_kex(*p);
        if (!r) co_return r.error();
        continue;
      }
      default:
        break;
    }
    if (p->type >= msg::kKexInit && p->type <= 49) {
      co_return co_await fail(disconnect::kProtocolError, "unexpected key exchange message");
    }
    // Clients' extension announcements need no answer: we advertise none we would act on.
    if (p->type == msg::kExtInfo) {
      if (!noise_allowed()) co_return co_await fail(disconnect::kProtocolError, kErrTooNoisy);
      continue;
    }
    if (p->type < msg::kServiceRequest || (p->type > msg::kExtInfo && p->type < msg::kKexInit)) {
      if (!noise_allowed()) co_return co_await fail(disconnect::kProtocolError, kErrTooNoisy);
      auto r = co_await send_unimplemented(p->seq);
      if (!r) co_return r.error();
      continue;
    }
    co_return Message{p->type, p->payload, p->seq};
  }
}

asio::awaitable<base::Result<void>> Transport::run_kex(Packet kexinit_packet) {
  if (!kex_in_progress_) {
    auto r = co_await send_kexinit();
    if (!r) co_return r.error();
  }
  const bool first = kex_count_ == 0;
  // Copied: the payload dies with the next read, and the exchange hash needs it verbatim.
  const std::string client_kexinit(kexinit_packet.payload);
  auto client = KexInit::parse(client_kexinit);
  if (!client) co_return co_await fail(disconnect::kProtocolError, client.error().message());
  auto ours = KexInit::parse(our_kexinit_);
  if (!ours) co_return co_await fail(disconnect::kKeyExchangeFailed, ours.error().message());
  auto negotiated = negotiate(*client, *ours);
  if (!negotiated) co_return co_await fail(disconnect::kKeyExchangeFailed, negotiated.error().message());
  if (first) {
    strict_kex_ = negotiated->strict_kex;
    // Strict mode closes the window in which an attacker could slip packets in before KEXINIT and
    // shift the sequence numbers.
    if (strict_kex_ && kexinit_packet.seq != 0) {
      co_return co_await fail(disconnect::kProtocolError, "strict key exchange: KEXINIT was not the first packet");
    }
  } else {
    negotiated->ext_info = false;
  }
  negotiated->strict_kex = strict_kex_;
  bool ignore_guess = negotiated->ignore_guess;

  const KexMethod* method = find_kex(negotiated->kex);
  const PrivateKey* host_key = nullptr;
  for (const auto& k : host_keys_) {
    if (contains(signature_algorithms_for(k.public_key().type()), negotiated->host_key)) {
      host_key = &k;
      break;
    }
  }
  if (!method || !host_key) co_return co_await fail(disconnect::kKeyExchangeFailed, "no usable algorithm");

  bool replied = false;
  for (;;) {
    auto p = co_await read_packet();
    if (!p) co_return p.error();
    if (ignore_guess) {
      ignore_guess = false;
      // The wrong guess is the first message of the method the client guessed; in strict mode nothing
      // else may stand in its place.
      if (strict_kex_ && (p->type < msg::kKexEcdhInit || p->type > 49)) {
        co_return co_await fail(disconnect::kProtocolError, "strict key exchange: unexpected message");
      }
      continue;
    }
    if (p->type == msg::kDisconnect) co_return peer_disconnected(p->payload);
    if (!msg::allowed_during_kex(p->type)) {
      co_return co_await fail(disconnect::kProtocolError, "unexpected message during key exchange");
    }
    if (p->type == msg::kIgnore || p->type == msg::kDebug || p->type == msg::kUnimplemented) {
      if (first && strict_kex_) {
        co_return co_await fail(disconnect::kProtocolError, "strict key exchange: unexpected message");
      }
      if (!noise_allowed()) co_return co_await fail(disconnect::kProtocolError, kErrTooNoisy);
      continue;
    }
    if (!replied) {
      if (p->type != msg::kKexEcdhInit) {
        co_return co_await fail(disconnect::kProtocolError, "unexpected message during key exchange");
      }
      KexServerInput in;
      in.method = method;
      in.client_version = client_version_;
      in.server_version = server_version_;
      in.client_kexinit = client_kexinit;
      in.server_kexinit = our_kexinit_;
      in.host_key = host_key;
      in.host_key_algorithm = negotiated->host_key;
      in.client_init = p->payload;
      auto out = kex_server_reply(in);
      if (!out) co_return co_await fail(disconnect::kKeyExchangeFailed, out.error().message());
      if (first) session_id_ = out->exchange_hash;
      auto keys = derive_session_keys(*negotiated, out->shared_secret, out->exchange_hash, session_id_);
      if (!keys) co_return co_await fail(disconnect::kKeyExchangeFailed, keys.error().message());
      const CipherInfo* c2s = find_cipher(negotiated->cipher_c2s);
      const CipherInfo* s2c = find_cipher(negotiated->cipher_s2c);
      const MacInfo* mac_c2s = negotiated->mac_c2s.empty() ? nullptr : find_mac(negotiated->mac_c2s);
      const MacInfo* mac_s2c = negotiated->mac_s2c.empty() ? nullptr : find_mac(negotiated->mac_s2c);
      auto sealer = PacketSealer::create(*s2c, mac_s2c, keys->key_s2c, keys->iv_s2c, keys->mac_s2c);
      auto opener = PacketOpener::create(*c2s, mac_c2s, keys->key_c2s, keys->iv_c2s, keys->mac_c2s);
      if (!sealer || !opener) co_return co_await fail(disconnect::kKeyExchangeFailed, "cipher setup failed");
      next_opener_ = std::move(*opener);

      // The reply and NEWKEYS go out under the old keys, everything after under the new ones.
      const char newkeys = static_cast<char>(msg::kNewKeys);
      seal({out->reply, {}});
      seal({std::string_view(&newkeys, 1), {}});
      sealer_ = std::move(*sealer);
      if (strict_kex_) send_seq_ = 0;
      if (first && negotiated->ext_info) {
        std::string ext;
        wire::Writer w(ext);
        w.byte(msg::kExtInfo);
        w.uint32(1);
        w.string("server-sig-algs");
        w.string(kServerSigAlgs);
        seal({ext, {}});
      }
      release_deferred();
      kex_in_progress_ = false;
      our_kexinit_.clear();
      our_kexinit_.shrink_to_fit();
      bytes_out_ = 0;
      kex_done_->notify();
      auto flushed = co_await flush();
      if (!flushed) co_return flushed.error();
      replied = true;
      continue;
    }
    if (p->type != msg::kNewKeys) {
      co_return co_await fail(disconnect::kProtocolError, "unexpected message during key exchange");
    }
    opener_ = std::move(next_opener_);
    if (strict_kex_) recv_seq_ = 0;
    algorithms_ = std::move(*negotiated);
    ++kex_count_;
    bytes_in_ = 0;
    last_kex_ = std::chrono::steady_clock::now();
    co_return base::Result<void>();
  }
}

asio::awaitable<base::Result<void>> Transport::send_kexinit() {
  KexInit k = kexinit_to_send();
  // Strict mode is only ever agreed in the first exchange.
  if (kex_count_ == 0) k.kex.emplace_back(kStrictKexServer);
  our_kexinit_ = k.encode();
  kex_in_progress_ = true;
  const OutPacket p{our_kexinit_, {}};
  co_return co_await send_packets(std::span<const OutPacket>(&p, 1), true);
}

asio::awaitable<base::Result<void>> Transport::send(std::span<const OutPacket> packets) {
  co_return co_await send_packets(packets, false);
}

asio::awaitable<base::Result<void>> Transport::send(std::string_view payload) {
  const OutPacket p{payload, {}};
  co_return co_await send_packets(std::span<const OutPacket>(&p, 1), false);
}

asio::awaitable<base::Result<void>> Transport::send_unimplemented(std::uint32_t seq) {
  std::string payload;
  wire::Writer w(payload);
  w.byte(msg::kUnimplemented);
  w.uint32(seq);
  const OutPacket p{payload, {}};
  co_return co_await send_packets(std::span<const OutPacket>(&p, 1), true);
}

asio::awaitable<base::Result<void>> Transport::send_packets(std::span<const OutPacket> packets, bool kex) {
  for (const auto& p : packets) {
    const std::size_t size = p.size();
    if (size == 0 || size > kMaxPayloadLength) co_return base::Error("packet payload size out of range");
  }
  if (failed_) co_return *failed_;
  if (!kex && kex_in_progress_) {
    // Queued rather than waited for when there is room: the read loop that drives the key exchange also
    // sends replies, and must not wait for the exchange it alone can finish. Bulk senders wait once the
    // queue holds kDeferredBulkLimit; small control messages get a larger allowance.
    // Channel data is never sent by the read loop (it only ever answers with control messages), so data
    // packets may always wait; they count as bulk whatever their size.
    std::size_t total = 0;
    bool small = true;
    for (const auto& p : packets) {
      total += 4 + p.size();
      const auto type = static_cast<std::uint8_t>(p.head.empty() ? p.body.front() : p.head.front());
      small = small && p.size() <= kSmallPacket && type != msg::kChannelData && type != msg::kChannelExtendedData;
    }
    if (deferred_.size() + total <= kDeferredBulkLimit || (small && deferred_.size() + total <= kDeferredLimit)) {
      for (const auto& p : packets) {
        const auto len = static_cast<std::uint32_t>(p.size());
        std::uint8_t* at = deferred_.prepare(4 + len);
        at[0] = static_cast<std::uint8_t>(len >> 24);
        at[1] = static_cast<std::uint8_t>(len >> 16);
        at[2] = static_cast<std::uint8_t>(len >> 8);
        at[3] = static_cast<std::uint8_t>(len);
        p.copy_to(at + 4);
        deferred_.commit(4 + len);
      }
      co_return base::Result<void>();
    }
    // A megabyte of small replies piled up behind our key exchange means the peer keeps asking without
    // ever finishing it; waiting here could stall the very read loop that would finish it.
    if (small) co_return co_await fail(disconnect::kProtocolError, "key exchange not completed");
    while (kex_in_progress_ && !failed_) co_await kex_done_->wait();
    if (failed_) co_return *failed_;
  }
  for (const auto& p : packets) seal(p);
  if (!kex && rekey_enabled_ && !kex_in_progress_ && rekey_due()) {
    KexInit k = kexinit_to_send();
    our_kexinit_ = k.encode();
    kex_in_progress_ = true;
    seal({our_kexinit_, {}});
  }
  co_return co_await flush();
}

void Transport::release_deferred() {
  std::size_t at = 0;
  while (at + 4 <= deferred_.size()) {
    const std::uint8_t* p = deferred_.data() + at;
    const std::size_t len = (std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) | (std::size_t{p[2]} << 8) | p[3];
    seal({std::string_view(reinterpret_cast<const char*>(p + 4), len), {}});
    at += 4 + len;
  }
  deferred_.release();
}

void Transport::seal(const OutPacket& packet) {
  // After the DISCONNECT nothing more goes out, and the buffer it is written from must not move.
  if (disconnecting_ || closed_) return;
  const std::size_t len = packet.size();
  std::uint8_t* at = pending_.prepare(PacketSealer::header_size() + len + sealer_->max_trailer());
  packet.copy_to(at + PacketSealer::header_size());
  const std::size_t n = sealer_->seal(send_seq_++, at, len);
  pending_.commit(n);
  bytes_out_ += n;
}

asio::awaitable<base::Result<void>> Transport::flush() {
  const std::uint64_t mine = pending_batch_;
  while (written_batch_ < mine) {
    if (failed_) co_return *failed_;
    if (writing_) {
      co_await written_->wait();
      continue;
    }
    writing_ = true;
    pending_.swap(inflight_);
    const std::uint64_t batch = pending_batch_++;
    const asio::const_buffer buf(inflight_.data(), inflight_.size());
    auto r = co_await stream_->write(std::span<const asio::const_buffer>(&buf, 1));
    writing_ = false;
    const bool small_batch = inflight_.size() <= kIdleWriteBuffer;
    inflight_.clear();
    if (small_batch && pending_.empty()) {
      inflight_.release();
      pending_.release();
    } else if (inflight_.capacity() > kKeptWriteBuffer) {
      inflight_.release();
    }
    written_batch_ = batch;
    if (r.ec && !failed_) {
      failed_ = base::Error::wrap("write", base::Error::from_code(r.ec));
      close();
    }
    written_->notify();
  }
  if (failed_) co_return *failed_;
  co_return base::Result<void>();
}

asio::awaitable<base::Error> Transport::fail(std::uint32_t reason, std::string text) {
  if (failed_) {
    close();
    co_return *failed_;
  }
  failed_ = base::Error(text);
  co_await disconnect(reason, text);
  co_return *failed_;
}

asio::awaitable<void> Transport::disconnect(std::uint32_t reason, std::string_view text) {
  if (closed_ || disconnecting_) co_return;
  if (!failed_) failed_ = base::Error("disconnected: " + std::string(text));
  // The text is ours, but keep the packet well inside the payload limit whatever a caller passes.
  if (text.size() > 1024) text = text.substr(0, 1024);
  std::string payload;
  wire::Writer w(payload);
  w.byte(msg::kDisconnect);
  w.uint32(reason);
  w.string(text);
  w.string("");
  seal({payload, {}});
  disconnecting_ = true;
  // Whatever is already sealed goes first; the DISCONNECT is the last thing on the wire.
  while (writing_ && !closed_) co_await written_->wait();
  if (!closed_ && !pending_.empty()) {
    writing_ = true;
    pending_.swap(inflight_);
    const asio::const_buffer buf(inflight_.data(), inflight_.size());
    co_await stream_->write(std::span<const asio::const_buffer>(&buf, 1));
    writing_ = false;
    inflight_.clear();
  }
  close();
}

void Transport::close() {
  if (closed_) return;
  closed_ = true;
  if (!failed_) failed_ = base::Error("connection closed");
  stream_->close();
  written_->notify();
  kex_done_->notify();
}

bool Transport::client_rekey_allowed() const {
  if (!authenticated_) return kex_count_ == 0;
  // A client that re-keys by volume does so at its own count of the bytes, which ours may trail a little.
  constexpr std::uint64_t kVolume = kClientRekeyBytes - kClientRekeyBytes / 16;
  return !last_client_rekey_ || std::chrono::steady_clock::now() - *last_client_rekey_ >= client_rekey_interval_ ||
         bytes_in_ >= kVolume || bytes_out_ >= kVolume;
}

bool Transport::rekey_due() const {
  return bytes_in_ >= rekey_bytes_ || bytes_out_ >= rekey_bytes_ ||
         std::chrono::steady_clock::now() - last_kex_ >= rekey_interval_;
}

}  // namespace ssh

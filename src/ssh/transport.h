// SSH transport layer, server side (RFC 4253): identification exchange, the binary packet protocol over
// the ciphers of cipher.h, key exchange and re-exchange, and the transport's own messages (DISCONNECT,
// IGNORE, DEBUG, UNIMPLEMENTED, EXT_INFO).
//
// Threading contract: a Transport lives on the executor of its stream. Every member function must be called
// from that executor (a strand when the io_context runs on several threads: create the socket with
// asio::make_strand), and its completions run there too. One coroutine may read (read()) while others send
// (send()); several coroutines may send at once, and each one's packets go out in the order it sent them.
//
// Key exchange makes progress only while a coroutine is inside read(): the layer above must keep one read
// loop running for the whole life of the connection. While a key exchange we started is under way,
// connection-layer packets may not go out: send() queues them (bounded) and returns, so the read loop can
// reply to what it reads without waiting for the exchange it drives; once the queue is full, bulk senders
// wait for our NEWKEYS. Queued packets go out right after it, in order; nothing is dropped.
#pragma once

#include "async/stream.h"
#include "base/error.h"
#include "ssh/buffer.h"
#include "ssh/cipher.h"
#include "ssh/kex.h"
#include "ssh/keys.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ssh {

namespace asio = boost::asio;

// "SSH-2.0-sshtunnel_<version>".
std::string default_server_version();

// Limits on what a client may make the server do; see Transport::authenticated().
inline constexpr int kMaxPreAuthNoise = 128;
inline constexpr std::chrono::seconds kClientRekeyInterval{10};
inline constexpr std::uint64_t kClientRekeyBytes = std::uint64_t{1} << 30;

// Longest identification line, line ending included, and the most bytes of other lines tolerated before it.
inline constexpr std::size_t kMaxVersionLine = 255;
inline constexpr std::size_t kMaxVersionPreamble = 1024;

struct TransportConfig {
  // Offered in this order; each contributes its signature algorithms to the host key list.
  std::vector<PrivateKey> host_keys;
  // Our identification line, without CR LF.
  std::string server_version = default_server_version();
  // Algorithm preferences; empty means our defaults. Names we do not implement are dropped.
  std::vector<std::string> kex_algorithms;
  std::vector<std::string> host_key_algorithms;
  std::vector<std::string> ciphers;
  std::vector<std::string> macs;
  // The server starts a new key exchange once either direction carried this many bytes, or this much time
  // passed, since the last one.
  std::uint64_t rekey_bytes = std::uint64_t{1} << 30;
  std::chrono::steady_clock::duration rekey_interval = std::chrono::hours(1);
  // After authentication, the least time between two key exchanges the client starts (unless
  // kClientRekeyBytes passed in between); a client that re-keys sooner is disconnected.
  std::chrono::steady_clock::duration client_rekey_interval = kClientRekeyInterval;
};

// A message of a layer above the transport. payload starts with the message number and stays valid until
// the next read() (it points into the read buffer, decrypted in place).
struct Message {
  std::uint8_t type = 0;
  std::string_view payload;
  std::uint32_t seq = 0;  // the packet's sequence number, for SSH_MSG_UNIMPLEMENTED
};

// One outgoing packet's payload, given in pieces so that a header built on the stack and a body that lives
// elsewhere are copied once, straight into the packet buffer: the head, then the body, then the more pieces.
struct OutPacket {
  std::string_view head;
  std::string_view body;
  std::span<const std::string_view> more{};

  std::size_t size() const {
    std::size_t n = head.size() + body.size();
    for (std::string_view piece : more) n += piece.size();
    return n;
  }
  // Copies the payload (size() bytes) to `to`.
  void copy_to(std::uint8_t* to) const {
    auto put = [&](std::string_view piece) {
      if (!piece.empty()) std::memcpy(to, piece.data(), piece.size());
      to += piece.size();
    };
    put(head);
    put(body);
    for (std::string_view piece : more) put(piece);
  }
};

// The side-effect free part of the identification exchange: the line of a peer's data, if complete.
struct VersionLine {
  enum class Status { incomplete, line, other_line, too_long };
  Status status = Status::incomplete;
  std::string_view text;  // without the line ending
  std::size_t consumed = 0;  // bytes of the line including its ending
};
VersionLine scan_version_line(std::string_view data);
// Whether a client identification line names a protocol version we speak (2.0, or 1.99 meaning 2.0 too).
bool supported_client_version(std::string_view line);

class Transport {
 public:
  Transport(std::unique_ptr<async::Stream> stream, const TransportConfig& config);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Sends our identification line and KEXINIT, reads the client's identification line and runs the first
  // key exchange up to the client's NEWKEYS. Nothing past it is read.
  asio::awaitable<base::Result<void>> start();

  // The next message of the layers above (number 5 or higher, except the key exchange range 20-49); the
  // transport's own messages and key exchanges are handled on the way. An error means the connection is
  // over: a DISCONNECT with the fitting reason has been sent when the fault was the peer's, and the
  // stream is closed.
  asio::awaitable<base::Result<Message>> read();

  // Waits until the next packet has begun to arrive, or the connection failed (read() then reports it).
  // The latest message's payload is dropped, as by read(). A reader that idles here rather than inside
  // read() holds only this small coroutine frame while the peer is silent, which is most of an idle
  // connection's life.
  asio::awaitable<void> await_data();

  // Protects and writes packets as one write. Completes once they are written (so callers feel the peer's
  // backpressure), or once they are queued behind our key exchange.
  asio::awaitable<base::Result<void>> send(std::span<const OutPacket> packets);
  asio::awaitable<base::Result<void>> send(std::string_view payload);

  // User authentication has succeeded. From now on the server starts key re-exchanges itself when its
  // limits are reached (clients do not expect a KEXINIT in the middle of authentication), and the client
  // may start them too: the first at any time, each further one client_rekey_interval after the last one
  // it started or once kClientRekeyBytes have passed since the last key exchange. Before it, one key exchange (the first) and kMaxPreAuthNoise transport messages that do
  // nothing (IGNORE, DEBUG, UNIMPLEMENTED, unknown numbers) are all a client gets: an unauthenticated peer
  // must not make the server exponentiate or answer without end.
  void authenticated() {
    authenticated_ = true;
    rekey_enabled_ = true;
  }

  // Answers a message nobody above understands.
  asio::awaitable<base::Result<void>> send_unimplemented(std::uint32_t seq);

  // Sends SSH_MSG_DISCONNECT (best effort) and closes the stream.
  asio::awaitable<void> disconnect(std::uint32_t reason, std::string_view text);
  // Closes the stream at once; outstanding operations complete with errors. Idempotent.
  void close();

  const std::string& client_version() const { return client_version_; }
  const std::string& server_version() const { return server_version_; }
  // H of the first key exchange; empty until it completes.
  const std::string& session_id() const { return session_id_; }
  // Algorithms of the latest key exchange.
  const Negotiated& algorithms() const { return algorithms_; }
  std::string remote_address() const { return stream_->remote_address(); }
  std::string local_address() const { return stream_->local_address(); }
  bool closed() const { return closed_; }
  // Completed key exchanges, the first included.
  std::uint64_t kex_count() const { return kex_count_; }

  // From the call on, every packet the peer sends is time-stamped as it is read: a clock read per packet,
  // so only connections that watch for a silent peer pay for it. last_arrival() is the latest packet's
  // arrival (the call itself until one arrives).
  void stamp_arrivals() {
    stamp_arrivals_ = true;
    last_arrival_ = std::chrono::steady_clock::now();
  }
  std::chrono::steady_clock::time_point last_arrival() const { return last_arrival_; }

  asio::any_io_executor get_executor() const { return executor_; }

 private:
  class Signal;
  struct Packet {
    std::uint8_t type;
    std::string_view payload;
    std::uint32_t seq;
  };

  // Moves past the packet whose payload was handed out; gives back a large buffer after small reads.
  void drop_last_packet();
  // Reads and opens the next packet; the previous packet's payload is dropped.
  asio::awaitable<base::Result<Packet>> read_packet();
  // Until at least n bytes are buffered past rstart_.
  asio::awaitable<base::Result<void>> fill(std::size_t n);
  asio::awaitable<base::Result<void>> run_kex(Packet client_kexinit);
  asio::awaitable<base::Result<void>> send_kexinit();
  // The template with a fresh cookie.
  KexInit kexinit_to_send() const;
  // kex: a KEX-layer message, allowed (and sent at once) while our key exchange is under way.
  asio::awaitable<base::Result<void>> send_packets(std::span<const OutPacket> packets, bool kex);
  void seal(const OutPacket& packet);
  // Seals the packets queued during our key exchange.
  void release_deferred();
  asio::awaitable<base::Result<void>> flush();
  // Sends DISCONNECT for a peer's fault, closes, and returns the error to hand up.
  asio::awaitable<base::Error> fail(std::uint32_t reason, std::string text);
  bool rekey_due() const;
  // Records the peer's DISCONNECT and closes.
  base::Error peer_disconnected(std::string_view payload);
  // Counts a message that does nothing; false once an unauthenticated peer has sent too many.
  bool noise_allowed() { return authenticated_ || ++preauth_noise_ <= kMaxPreAuthNoise; }
  // Whether a KEXINIT the client starts now (not an answer to ours) is allowed.
  bool client_rekey_allowed() const;

  std::unique_ptr<async::Stream> stream_;
  asio::any_io_executor executor_;
  std::vector<PrivateKey> host_keys_;
  // Our KEXINIT with a zero cookie, encoded; shared by the connections configured alike.
  std::shared_ptr<const std::string> server_kexinit_template_;
  std::uint64_t rekey_bytes_;
  std::chrono::steady_clock::duration rekey_interval_;
  std::chrono::steady_clock::duration client_rekey_interval_;

  std::string client_version_;
  std::string server_version_;
  std::string session_id_;
  Negotiated algorithms_;
  bool strict_kex_ = false;

  // Reading.
  std::unique_ptr<PacketOpener> opener_;
  std::unique_ptr<PacketOpener> next_opener_;  // keys taken into use at the peer's NEWKEYS
  ByteBuffer rbuf_;
  std::size_t rstart_ = 0;          // start of unread data in rbuf_
  std::size_t last_read_ = 0;       // bytes the latest socket read brought
  std::size_t last_packet_size_ = 0;  // wire bytes of the packet whose payload was handed out
  std::uint32_t recv_seq_ = 0;
  bool stamp_arrivals_ = false;
  std::chrono::steady_clock::time_point last_arrival_;

  // Writing. Packets are sealed into pending_ in call order; one writer at a time moves it to inflight_
  // and writes it, so sequence numbers, cipher state and wire order always agree.
  std::unique_ptr<PacketSealer> sealer_;
  ByteBuffer pending_;
  ByteBuffer inflight_;
  std::uint64_t pending_batch_ = 1;  // id of the batch accumulating in pending_
  std::uint64_t written_batch_ = 0;  // every batch up to this id is on the wire
  bool writing_ = false;
  bool disconnecting_ = false;  // the DISCONNECT is sealed: nothing more is
  std::uint32_t send_seq_ = 0;
  std::unique_ptr<Signal> written_;  // a write finished
  std::unique_ptr<Signal> kex_done_;  // our key exchange finished sending (NEWKEYS is out)
  ByteBuffer deferred_;  // payloads (uint32 length + bytes) sent during our key exchange

  // Key exchange.
  bool kex_in_progress_ = false;  // we sent KEXINIT and not yet NEWKEYS
  std::string our_kexinit_;       // payload of the KEXINIT we sent, for the exchange hash
  std::uint64_t kex_count_ = 0;
  bool rekey_enabled_ = false;
  bool authenticated_ = false;
  int preauth_noise_ = 0;
  std::optional<std::chrono::steady_clock::time_point> last_client_rekey_;
  std::uint64_t bytes_in_ = 0;  // since the last key exchange
  std::uint64_t bytes_out_ = 0;
  std::chrono::steady_clock::time_point last_kex_;

  std::optional<base::Error> failed_;  // the connection is over
  bool closed_ = false;
};

}  // namespace ssh

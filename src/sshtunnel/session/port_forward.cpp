/*
 * Creates port forwards and opens the SSH channels that carry their traffic back to the client.
 * NewPortForward fills in the record, and GetConn builds on GetChannel, which sends the data from
 * forwardedTCPIPData.
 */
#include "sshtunnel/session/port_forward.h"

#include "base/random_string.h"
#include "base/utf8.h"
#include "ssh/wire.h"

#include <clocale>
#include <ctime>
#include <cwctype>
#include <locale.h>

namespace sshtunnel::ssh2 {

namespace {

// Created once and kept for the life of the process, so case mapping does not depend on the global
// locale. If creation fails it is null, and lowerUnicode then changes only ASCII letters.
locale_t utf8Locale() {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

}  // namespace

std::string lowerUnicode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const locale_t loc = utf8Locale();
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
      ++i;
      continue;
    }
    char32_t cp = 0;
    // Zero means no valid sequence starts here: the byte is copied as it is and the loop moves on
    // by one, so malformed input still terminates.
    const std::size_t n = base::utf8_sequence(text, i, cp);
    if (n == 0) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (loc != static_cast<locale_t>(0)) cp = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc));
    base::append_utf8(cp, out);
    i += n;
  }
  return out;
}

std::string NewTunnelID() {
  // If the random source fails, the id is the current UTC time down to the nanosecond, 26
  // characters that fit the buffer below.
  if (auto id = util::CryptoRandomHex(8)) return *id;
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm utc{};
  gmtime_r(&ts.tv_sec, &utc);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d%02d%02dT%02d%02d%02d.%09ldZ", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<long>(ts.tv_nsec));
  return buf;
}

// Four bytes, most significant first, as SSH encodes integers: 8080 becomes 00 00 1F 90.
std::string uint32Payload(std::uint32_t value) {
  std::string out;
  ssh::wire::Writer(out).uint32(value);
  return out;
}

std::shared_ptr<PortForward> NewPortForward(const std::shared_ptr<async::Context>& parent, ReplyFunc replier,
                                            std::string reqAddr, std::uint32_t reqPort,
                                            std::shared_ptr<ssh::ConnectionService> conn) {
  auto pf = std::make_shared<PortForward>();
  pf->Ctx = async::Context::with_cancel(parent);
  // Holds the context weakly, so a kept copy of Cancel does not extend its life and does nothing
  // once it is gone.
  pf->Cancel = [weak = std::weak_ptr<async::Context>(pf->Ctx)] {
    if (auto ctx = weak.lock()) ctx->cancel();
  };
  pf->Replier = std::move(replier);
  // Has to run before `reqAddr` is moved on the next line. Addr is the lower-case form, ReqAddr
  // the client's own spelling.
  pf->Addr = lowerUnicode(reqAddr);
  pf->ReqAddr = std::move(reqAddr);
  pf->ReqPort = reqPort;
  // Starts equal to ReqPort, but this is the field sent when a channel is opened.
  pf->Port = reqPort;
  pf->Conn = std::move(conn);
  pf->TunnelID = NewTunnelID();
  pf->StartedAt = std::chrono::system_clock::now();
  return pf;
}

base::Result<void> PortForward::Reply(bool ok, std::string_view payload) const {
  if (!Replier) return base::Error("no reply function");
  return Replier(ok, payload);
}

// SSH fixes the order of these fields. ReqAddr is used, not Addr, so that the client gets back the
// address exactly as it requested it.
std::string PortForward::forwardedTCPIPData() const {
  std::string data;
  ssh::wire::Writer w(data);
  w.string(ReqAddr);
  w.uint32(Port);
  w.string(Conn ? Conn->remote_address() : std::string());
  w.uint32(Port);
  return data;
}

asio::awaitable<base::Result<std::unique_ptr<ssh::Channel>>> PortForward::GetChannel() const {
  if (!Conn) co_return base::Error("no SSH connection");
  co_return co_await Conn->open_channel("forwarded-tcpip", forwardedTCPIPData(), /*refuse_requests=*/true);
}

asio::awaitable<base::Result<std::unique_ptr<ssh2::Conn>>> PortForward::GetConn() const {
  auto channel = co_await GetChannel();
  if (!channel) co_return base::Error::wrap("couldn't open forwarded-tcpip channel", channel.error());
  co_return std::make_unique<ssh2::Conn>(Conn, std::move(*channel));
}

}  // namespace sshtunnel::ssh2

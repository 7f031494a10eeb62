/*
 * Turns a header into wire bytes and sends the message piece by piece over a stream. Start formats
 * the header into head_ and fixes the framing, then come WriteHeader, any number of WritePiece
 * calls, and Finish. The chunked flag must agree with the header's own framing fields, because
 * nothing here adds or checks them. Writes point straight at head_, chunkLine_ and the caller's
 * piece, so each must complete before the next call on the same writer.
 */
#include "http/message_writer.h"

#include <boost/beast/http/status.hpp>

#include <charconv>

namespace sshtunnel::http {

namespace {

constexpr std::string_view kCRLF = "\r\n";
constexpr std::string_view kLastChunk = "0\r\n\r\n";

void appendVersion(unsigned version, std::string& out) {
  // Beast keeps the version as major times ten plus minor: 11 gives "HTTP/1.1". The array has no
  // terminating zero, so sizeof is the exact text length.
  const char text[] = {'H', 'T', 'T', 'P', '/', static_cast<char>('0' + version / 10), '.',
                       static_cast<char>('0' + version % 10)};
  out.append(text, sizeof text);
}

void appendFields(const bhttp::fields& fields, std::string& out) {
  for (const auto& f : fields) {
    out.append(f.name_string());
    out.append(": ");
    out.append(f.value());
    out.append(kCRLF);
  }
  out.append(kCRLF);
}

std::size_t fieldsSize(const bhttp::fields& fields) {
  // Starts with the closing empty line's 2 bytes; the 4 per field are ": " and the line end, as
  // appendFields writes them.
  std::size_t n = 2;
  for (const auto& f : fields) n += f.name_string().size() + f.value().size() + 4;
  return n;
}

}  // namespace

void formatHeader(const bhttp::request_header<>& header, std::string& out) {
  const auto method = header.method_string();
  const auto target = header.target();
  out.clear();
  out.reserve(method.size() + target.size() + 11 + fieldsSize(header));
  out.append(method);
  out.push_back(' ');
  out.append(target);
  out.push_back(' ');
  appendVersion(header.version(), out);
  out.append(kCRLF);
  appendFields(header, out);
}

void formatHeader(const bhttp::response_header<>& header, std::string& out) {
  const unsigned code = header.result_int();
  const auto reason = header.reason();
  out.clear();
  // 15 is 8 for the version, 5 for the status digits with a space on either side, and 2 for the
  // line end.
  out.reserve(15 + reason.size() + fieldsSize(header));
  appendVersion(header.version(), out);
  const char status[] = {' ', static_cast<char>('0' + code / 100), static_cast<char>('0' + (code / 10) % 10),
                         static_cast<char>('0' + code % 10), ' '};
  out.append(status, sizeof status);
  out.append(reason);
  out.append(kCRLF);
  appendFields(header, out);
}

asio::const_buffer MessageWriter::chunkSize(std::size_t size) {
  // The last two places are held back for the line end. A size of 26 gives "1a" and the line end,
  // 4 bytes in all.
  auto [end, ec] = std::to_chars(chunkLine_.data(), chunkLine_.data() + chunkLine_.size() - 2, size, 16);
  (void)ec;  // 20 places hold any size_t in hex
  *end++ = '\r';
  *end++ = '\n';
  return asio::buffer(chunkLine_.data(), static_cast<std::size_t>(end - chunkLine_.data()));
}

asio::awaitable<error_code> MessageWriter::WriteHeader(async::Stream& stream, asio::const_buffer first) {
  // At most four buffers: header, size line, piece and the line end that closes the chunk.
  std::array<asio::const_buffer, 4> bufs;
  std::size_t n = 0;
  bufs[n++] = asio::buffer(head_);
  if (first.size() > 0) {
    if (chunked_) bufs[n++] = chunkSize(first.size());
    bufs[n++] = first;
    if (chunked_) bufs[n++] = asio::buffer(kCRLF);
  }
  auto r = co_await stream.write(std::span<const asio::const_buffer>(bufs.data(), n));
  co_return r.ec;
}

asio::awaitable<error_code> MessageWriter::WritePiece(async::Stream& stream, asio::const_buffer piece) {
  // When chunked, an empty piece would come out as the same bytes as kLastChunk and end the body
  // early.
  if (piece.size() == 0) co_return error_code{};
  if (!chunked_) {
    auto r = co_await stream.write_one(piece);
    co_return r.ec;
  }
  const std::array<asio::const_buffer, 3> bufs = {chunkSize(piece.size()), piece, asio::buffer(kCRLF)};
  auto r = co_await stream.write(std::span<const asio::const_buffer>(bufs));
  co_return r.ec;
}

asio::awaitable<error_code> MessageWriter::Finish(async::Stream& stream) {
  if (!chunked_) co_return error_code{};
  // Needed even when no piece was written, since a chunked body ends only at its zero-size chunk.
  auto r = co_await stream.write_one(asio::buffer(kLastChunk));
  co_return r.ec;
}

}  // namespace sshtunnel::http

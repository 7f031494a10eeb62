// Writing one HTTP/1.1 message on an async::Stream: the header formatted as one block (with the body's
// first piece in the same write when it is at hand), then the body as it comes, framed as the header says:
// pieces as they are under a Content-Length, one chunk per piece when chunked.
//
// The hot paths (the edge's responses, the proxy's requests to a tunnel or another node) write through
// this rather than Beast's serializer, whose buffer-sequence views cost more than the bytes they describe
// and split a header of more than a handful of fields over several writes. The bytes are the ones Beast
// writes for the same header.
#pragma once

#include "async/stream.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/message.hpp>

#include <array>
#include <string>

namespace sshtunnel::http {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

// The header's bytes as Beast writes them: the start line, every field in order, the empty line.
void formatHeader(const bhttp::request_header<>& header, std::string& out);
void formatHeader(const bhttp::response_header<>& header, std::string& out);

class MessageWriter {
 public:
  // Formats the header; nothing is written yet. `chunked`: the body goes out in chunks.
  template <bool isRequest>
  void Start(const bhttp::header<isRequest>& header, bool chunked) {
    chunked_ = chunked;
    formatHeader(header, head_);
  }

  // The header, with `first` (a body piece, possibly empty) in the same write.
  asio::awaitable<error_code> WriteHeader(async::Stream& stream, asio::const_buffer first = {});
  // One body piece; an empty one writes nothing.
  asio::awaitable<error_code> WritePiece(async::Stream& stream, asio::const_buffer piece);
  // The end of the body: the last chunk when chunked, nothing otherwise.
  asio::awaitable<error_code> Finish(async::Stream& stream);

 private:
  // Fills the chunk-size line of a piece of `size` bytes and returns it.
  asio::const_buffer chunkSize(std::size_t size);

  std::string head_;
  bool chunked_ = false;
  std::array<char, 20> chunkLine_{};
};

}  // namespace sshtunnel::http

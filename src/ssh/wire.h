// SSH wire encoding: byte, boolean, uint32, uint64, string, mpint and name-list.
//
// Reader never reads past its input: every length from the peer is checked against what is left before
// anything is copied or allocated, and a failed read leaves the reader failed for good, so a parser can
// read a whole message and check ok() once.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ssh::wire {

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void byte(std::uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void boolean(bool v) { byte(v ? 1 : 0); }
  void uint32(std::uint32_t v);
  void uint64(std::uint64_t v);
  void string(std::string_view v);
  // An unsigned integer given as big-endian magnitude bytes (leading zeros allowed); written in the
  // minimal two's-complement form.
  void mpint(std::span<const std::uint8_t> magnitude);
  void mpint(std::string_view magnitude) {
    mpint(std::span(reinterpret_cast<const std::uint8_t*>(magnitude.data()), magnitude.size()));
  }
  void name_list(const std::vector<std::string>& names);
  void name_list(std::string_view comma_separated) { string(comma_separated); }
  void raw(std::string_view bytes) { out_.append(bytes); }

 private:
  std::string& out_;
};

class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}

  std::optional<std::uint8_t> byte();
  std::optional<bool> boolean();  // any non-zero byte is true
  std::optional<std::uint32_t> uint32();
  std::optional<std::uint64_t> uint64();
  // A view into the input; no copy.
  std::optional<std::string_view> string();
  // The magnitude of a non-negative mpint, without leading zero bytes. Negative values and
  // non-minimal encodings are refused.
  std::optional<std::string_view> mpint();
  // Names of a name-list; empty names (",," or a trailing comma) are refused.
  std::optional<std::vector<std::string_view>> name_list();
  // The next n bytes.
  std::optional<std::string_view> raw(std::size_t n);

  bool ok() const { return ok_; }
  bool empty() const { return in_.empty(); }
  std::size_t remaining() const { return in_.size(); }
  std::string_view rest() const { return in_; }

 private:
  bool fail() {
    ok_ = false;
    in_ = {};
    return false;
  }
  bool need(std::size_t n) { return ok_ && (in_.size() >= n || fail()); }

  std::string_view in_;
  bool ok_ = true;
};

}  // namespace ssh::wire

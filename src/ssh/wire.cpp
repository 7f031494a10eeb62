/*
 * Encodes and decodes the SSH wire types on plain byte strings. Writer appends to a string owned
 * by the caller and builds the longer types from a uint32 length followed by the bytes. Reader
 * takes bytes off the front of its view; the composite reads go through uint32() and raw(), so the
 * bounds check comes down to need(). A short or malformed value ends in fail(), which empties the
 * view, and later reads then return nothing.
 */
#include "ssh/wire.h"

namespace ssh::wire {

void Writer::uint32(std::uint32_t v) {
  char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
               static_cast<char>(v)};
  out_.append(b, 4);
}

void Writer::uint64(std::uint64_t v) {
  uint32(static_cast<std::uint32_t>(v >> 32));
  uint32(static_cast<std::uint32_t>(v));
}

void Writer::string(std::string_view v) {
  uint32(static_cast<std::uint32_t>(v.size()));
  out_.append(v);
}

// The bytes 00 00 80 lose both zeros, get one back because 0x80 has its high bit set, and go out
// as length 2, then 00 80. Zero strips down to nothing and is written as length 0 alone.
void Writer::mpint(std::span<const std::uint8_t> magnitude) {
  std::size_t skip = 0;
  while (skip < magnitude.size() && magnitude[skip] == 0) ++skip;
  magnitude = magnitude.subspan(skip);
  // A set high bit would read as negative: prefix a zero byte.
  const bool pad = !magnitude.empty() && (magnitude[0] & 0x80) != 0;
  uint32(static_cast<std::uint32_t>(magnitude.size() + (pad ? 1 : 0)));
  if (pad) out_.push_back('\0');
  out_.append(reinterpret_cast<const char*>(magnitude.data()), magnitude.size());
}

void Writer::name_list(const std::vector<std::string>& names) {
  // One comma between neighbours: {"ab", "c"} gives 1 + 2 + 1 = 4. The empty list is a case of its
  // own because size() - 1 would wrap around.
  std::size_t total = names.empty() ? 0 : names.size() - 1;
  for (const auto& n : names) total += n.size();
  uint32(static_cast<std::uint32_t>(total));
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out_.push_back(',');
    out_.append(names[i]);
  }
}

std::optional<std::uint8_t> Reader::byte() {
  if (!need(1)) return std::nullopt;
  auto v = static_cast<std::uint8_t>(in_[0]);
  in_.remove_prefix(1);
  return v;
}

std::optional<bool> Reader::boolean() {
  auto b = byte();
  if (!b) return std::nullopt;
  return *b != 0;
}

std::optional<std::uint32_t> Reader::uint32() {
  if (!need(4)) return std::nullopt;
  auto p = reinterpret_cast<const unsigned char*>(in_.data());
  std::uint32_t v = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
  in_.remove_prefix(4);
  return v;
}

std::optional<std::uint64_t> Reader::uint64() {
  // Both halves are read before either is tested; if the first fails the input is already empty,
  // so the second fails as well.
  auto hi = uint32();
  auto lo = uint32();
  if (!hi || !lo) return std::nullopt;
  return (std::uint64_t{*hi} << 32) | *lo;
}

std::optional<std::string_view> Reader::raw(std::size_t n) {
  if (!need(n)) return std::nullopt;
  auto v = in_.substr(0, n);
  in_.remove_prefix(n);
  return v;
}

std::optional<std::string_view> Reader::string() {
  auto len = uint32();
  if (!len) return std::nullopt;
  return raw(*len);
}

// 00 80 yields 80, while 80, a lone 00 and 00 7f are refused. An empty string is zero and comes
// back as an empty view. The refusals call fail() themselves, since the string was read without
// error and ok() would still be true.
std::optional<std::string_view> Reader::mpint() {
  auto v = string();
  if (!v) return std::nullopt;
  if (v->empty()) return v;
  const auto first = static_cast<unsigned char>((*v)[0]);
  if (first & 0x80) {
    fail();
    return std::nullopt;
  }
  if (first == 0) {
    // A leading zero is only allowed to keep the next byte's high bit from reading as a sign.
    if (v->size() == 1 || (static_cast<unsigned char>((*v)[1]) & 0x80) == 0) {
      fail();
      return std::nullopt;
    }
    v->remove_prefix(1);
  }
  return v;
}

std::optional<std::vector<std::string_view>> Reader::name_list() {
  auto v = string();
  if (!v) return std::nullopt;
  std::vector<std::string_view> names;
  // Without this, the loop would take zero length for one empty name and refuse it.
  if (v->empty()) return names;
  std::string_view s = *v;
  while (true) {
    auto comma = s.find(',');
    // With no comma left, find() gives npos and substr() takes the rest as the last name. For "a,"
    // the second round sees an empty rest and fails.
    auto name = s.substr(0, comma);
    if (name.empty()) {
      fail();
      return std::nullopt;
    }
    names.push_back(name);
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return names;
}

}  // namespace ssh::wire

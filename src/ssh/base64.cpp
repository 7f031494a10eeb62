/*
 * Converts between bytes and base64 text, with one alphabet serving both directions: the decode
 * table is that alphabet inverted at compile time. Both public encoders share encode() and differ
 * only in padding.
 */
#include "ssh/base64.h"

#include <array>
#include <cstdint>

namespace ssh {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xff;

constexpr std::array<std::uint8_t, 256> make_decode_table() {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (std::uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
  return t;
}
constexpr auto kDecode = make_decode_table();

std::string encode(std::string_view data, bool pad) {
  std::string out;
  // Rounds up to whole groups of four: 4 bytes reserve (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((data.size() + 2) / 3 * 4);
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8) | p[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  const std::size_t left = data.size() - i;
  if (left == 0) return out;
  // One or two bytes remain, and the missing low bits stay zero. The single byte "M" (0x4d) gives
  // "TQ", then "==" if padded.
  std::uint32_t v = std::uint32_t{p[i]} << 16;
  if (left == 2) v |= std::uint32_t{p[i + 1]} << 8;
  out.push_back(kAlphabet[(v >> 18) & 63]);
  out.push_back(kAlphabet[(v >> 12) & 63]);
  if (left == 2) out.push_back(kAlphabet[(v >> 6) & 63]);
  if (pad) out.append(3 - left, '=');
  return out;
}

}  // namespace

std::string base64_encode(std::string_view data) { return encode(data, true); }
std::string base64_encode_unpadded(std::string_view data) { return encode(data, false); }

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  // At most two '=' are taken off, so "====" still fails in the loop below.
  if (!text.empty() && text.back() == '=') pad = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  const std::size_t body = text.size() - pad;

  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < body; ++i) {
    const std::uint8_t v = kDecode[static_cast<unsigned char>(text[i])];
    if (v == kInvalid) return std::nullopt;  // also catches an '=' before the final two characters
    // Older bits shift out of the top harmlessly: at most 12 are still needed at once.
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // The leftover bits of the last character carry no data; they must be zero.
  if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  // "TQ==" ends with four zero bits left over and yields "M"; "TR==" leaves 0001 and was refused
  // above.
  return out;
}

}  // namespace ssh

// UTF-8 decoding and Unicode white space, for text that comes from outside (names, reasons, commands) and
// must be cleaned or split the way users expect rather than byte by byte.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace base {

// Length of the valid UTF-8 sequence starting at s[i] (shortest form, no surrogates, at most U+10FFFF) with
// its code point in cp; 0 when the bytes there are not one.
inline std::size_t utf8_sequence(std::string_view s, std::size_t i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  const std::size_t len = b0 >= 0xF0 && b0 <= 0xF4 ? 4 : b0 >= 0xE0 && b0 <= 0xEF ? 3 : b0 >= 0xC2 && b0 <= 0xDF ? 2 : 0;
  if (len == 0 || i + len > s.size()) return 0;
  char32_t c = b0 & (0xFF >> (len + 1));
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    c = (c << 6) | (b & 0x3F);
  }
  const bool overlong = (len == 3 && c < 0x800) || (len == 4 && c < 0x10000);
  if (overlong || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  cp = c;
  return len;
}

// The code point at s[i] and its length; U+FFFD and 1 for a byte that does not start a valid sequence.
inline std::pair<char32_t, std::size_t> decode_utf8(std::string_view s, std::size_t i) {
  char32_t cp = 0;
  const std::size_t n = utf8_sequence(s, i, cp);
  return n == 0 ? std::pair<char32_t, std::size_t>{0xFFFD, 1} : std::pair<char32_t, std::size_t>{cp, n};
}

inline void append_utf8(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// White space as Unicode defines it (ASCII tab to carriage return, space, NEL, NO-BREAK SPACE and the
// other space separators).
inline bool is_unicode_space(char32_t c) {
  switch (c) {
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Byte length of the white-space character starting at s[i], 0 when there is none. Every such sequence is
// valid UTF-8 starting with a lead byte, so a byte-by-byte scan never finds one inside another character.
inline std::size_t unicode_space_at(std::string_view s, std::size_t i) {
  if (i >= s.size()) return 0;
  char32_t cp = 0;
  const std::size_t n = utf8_sequence(s, i, cp);
  return n != 0 && is_unicode_space(cp) ? n : 0;
}

}  // namespace base

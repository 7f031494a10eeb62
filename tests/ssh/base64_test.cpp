#include "ssh/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ssh {
namespace {

using namespace std::string_literals;

TEST(Base64Test, Rfc4648VectorsRoundTrip) {
  struct Case {
    std::string data, padded, unpadded;
  };
  const std::vector<Case> cases = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\x00"s, "+/8A", "+/8A"},  // both non-alphanumeric characters of the standard alphabet
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.data), c.padded) << c.padded;
    EXPECT_EQ(base64_encode_unpadded(c.data), c.unpadded) << c.padded;
    EXPECT_EQ(base64_decode(c.padded), c.data) << c.padded;
  }
}

TEST(Base64Test, DecodeRefusesNonCanonicalInput) {
  const std::vector<std::string> bad = {
      "Zg",        // padding missing
      "Zg=",       // padding short
      "Zg===",     // padding long
      "Z===",      // too much padding
      "====",      // nothing but padding
      "Zh==",      // non-zero unused bits
      "Zm9=",      // non-zero unused bits
      "Zm=v",      // padding inside
      "Zg==Zg==",  // data after padding
      "Zm9v\n",    // whitespace
      "Zm 9v",     // whitespace
      "Zm9-",      // URL-safe alphabet
      "Zm9_",      // URL-safe alphabet
      "Zm9\0"s,    // NUL
      "Zm9\xc3"s,  // non-ASCII
  };
  for (const auto& text : bad) EXPECT_EQ(base64_decode(text), std::nullopt) << text;
}

TEST(Base64Test, AllByteValuesRoundTrip) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (std::size_t len = 0; len <= all.size(); ++len) {
    const std::string data = all.substr(256 - len);
    EXPECT_EQ(base64_decode(base64_encode(data)), data) << len;
  }
}

}  // namespace
}  // namespace ssh

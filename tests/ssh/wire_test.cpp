/*
 * Checks the SSH wire encoding from both sides: Writer appends fields to a string the test owns,
 * and Reader takes them back in the order written. A read that cannot be met returns nullopt and
 * also clears ok(), so the failure cases look at both. That failed state sticks, which is why the
 * table tests build a fresh Reader for each case. Accepted mpints and name lists are written again
 * and compared byte for byte.
 */
#include "ssh/wire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ssh::wire {
namespace {

using namespace std::string_literals;

TEST(WireTest, Uint32AndUint64AreBigEndian) {
  std::string out;
  Writer w(out);
  w.uint32(0x01020304);
  w.uint64(0x0a0b0c0d0e0f1011);
  EXPECT_EQ(out, "\x01\x02\x03\x04\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11"s);

  Reader r(out);
  EXPECT_EQ(r.uint32(), 0x01020304u);
  EXPECT_EQ(r.uint64(), 0x0a0b0c0d0e0f1011u);
  EXPECT_TRUE(r.ok());
  EXPECT_TRUE(r.empty());
  // This comes after the ok() and empty() checks because the failed read itself turns ok() false.
  EXPECT_EQ(r.uint32(), std::nullopt) << "reading past the end";
  EXPECT_FALSE(r.ok());
}

TEST(WireTest, StringBounds) {
  struct Case {
    std::string name;
    std::string input;
    std::optional<std::string> want;
  };
  // The s suffix keeps the embedded zero bytes, which a plain literal would end at.
  // "\xff\xff\xff\xff" stands apart from "abc" because a hex escape would take the letters a, b
  // and c as further digits.
  const std::vector<Case> cases = {
      {"empty", "\0\0\0\0"s, ""},
      {"exact", "\0\0\0\3abc"s, "abc"},
      {"rest kept", "\0\0\0\1abc"s, "a"},
      {"length past the end", "\0\0\0\4abc"s, std::nullopt},
      {"huge length", "\xff\xff\xff\xff" "abc"s, std::nullopt},
      {"short length field", "\0\0\0"s, std::nullopt},
  };
  for (const auto& c : cases) {
    Reader r(c.input);
    auto got = r.string();
    if (!c.want) {
      EXPECT_FALSE(got) << c.name;
      EXPECT_FALSE(r.ok()) << c.name;
      // A failed reader stays failed, even for reads that would fit what was left.
      EXPECT_FALSE(r.raw(0)) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, *c.want) << c.name;
    EXPECT_TRUE(r.ok()) << c.name;
  }
}

TEST(WireTest, MpintMinimalityAndSign) {
  struct Case {
    std::string name;
    std::string encoded;
    std::optional<std::string> magnitude;  // nullopt: refused
  };
  // An mpint is two's complement, so a top bit set means negative. Magnitude 0x80 therefore
  // travels as 00 80 with length 2, while 00 7f is refused because 7f alone is already positive.
  const std::vector<Case> cases = {
      {"zero is empty", "\0\0\0\0"s, ""},
      {"small", "\0\0\0\1\x7f"s, "\x7f"},
      {"high bit needs a zero byte", "\0\0\0\2\0\x80"s, "\x80"},
      {"multi-byte", "\0\0\0\2\x01\x00"s, "\x01\x00"s},
      {"negative", "\0\0\0\1\x80"s, std::nullopt},
      {"zero as one byte", "\0\0\0\1\0"s, std::nullopt},
      {"needless leading zero", "\0\0\0\2\0\x7f"s, std::nullopt},
      {"two leading zeros", "\0\0\0\3\0\0\x80"s, std::nullopt},
      {"truncated", "\0\0\0\2\x01"s, std::nullopt},
  };
  for (const auto& c : cases) {
    Reader r(c.encoded);
    auto got = r.mpint();
    if (!c.magnitude) {
      EXPECT_FALSE(got) << c.name;
      EXPECT_FALSE(r.ok()) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, *c.magnitude) << c.name;
    // The writer produces exactly the minimal form back, also from a magnitude with leading zeros.
    std::string out;
    // For magnitude 0x80 the writer is given 00 00 80 and must strip to 80, then put one zero
    // back. For zero it is given 00 00 and must write length 0.
    Writer(out).mpint("\0\0"s + *c.magnitude);
    EXPECT_EQ(out, c.encoded) << c.name;
  }
}

TEST(WireTest, NameLists) {
  struct Case {
    std::string name;
    std::string list;
    std::optional<std::vector<std::string_view>> names;
  };
  const std::vector<Case> cases = {
      {"empty list", "", std::vector<std::string_view>{}},
      {"one", "a", std::vector<std::string_view>{"a"}},
      {"two", "aes128-ctr,none", std::vector<std::string_view>{"aes128-ctr", "none"}},
      {"empty name in the middle", "a,,b", std::nullopt},
      {"trailing comma", "a,", std::nullopt},
      {"leading comma", ",a", std::nullopt},
      {"only a comma", ",", std::nullopt},
  };
  for (const auto& c : cases) {
    std::string encoded;
    // Passing the list as one string lets malformed text such as "a,,b" be encoded without first
    // being split into names.
    Writer(encoded).name_list(std::string_view(c.list));
    Reader r(encoded);
    auto got = r.name_list();
    EXPECT_EQ(got, c.names) << c.name;
    EXPECT_EQ(r.ok(), c.names.has_value()) << c.name;
    if (c.names) {
      std::string rewritten;
      Writer(rewritten).name_list(std::vector<std::string>(c.names->begin(), c.names->end()));
      EXPECT_EQ(rewritten, encoded) << c.name;
    }
  }
}

}  // namespace
}  // namespace ssh::wire

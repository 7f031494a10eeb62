/*
 * Checks the status page's text helpers and its rendered HTML by calling them directly, with no
 * server involved. Form decoding runs from a table in which an empty optional marks input that
 * must be refused, and percent encoding is checked by passing its output back through that same
 * decoder. The page test renders default data, hashes the embedded style itself and looks for that
 * hash in the policy string.
 */
#include "sshtunnel/ops/status_page.h"

#include "ssh/base64.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

namespace {

using sshtunnel::http::parseFormEncoded;

TEST(StatusPageForm, Decoding) {
  using Fields = std::map<std::string, std::string>;
  // Escapes are decoded after the split into pairs, so %3D and %26 put '=' and '&' inside a value.
  // A repeated key keeps its last value, and one bad escape in a name or a value refuses the whole
  // input.
  const struct {
    const char* in;
    std::optional<Fields> out;
  } cases[] = {
      {"", Fields{}},
      {"a=1&b=two+words", Fields{{"a", "1"}, {"b", "two words"}}},
      {"token=s%3Dcr%26t%2B&x", Fields{{"token", "s=cr&t+"}, {"x", ""}}},
      {"&&a=1&", Fields{{"a", "1"}}},
      {"a=1&a=2", Fields{{"a", "2"}}},
      {"id=%E2%80%A8%00", Fields{{"id", std::string("\xE2\x80\xA8\0", 4)}}},
      {"a=%", std::nullopt},
      {"a=%4", std::nullopt},
      {"a=%4g", std::nullopt},
      {"%zz=1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseFormEncoded(c.in), c.out) << c.in;
}

TEST(StatusPageForm, EncodedValuesReadBack) {
  const std::string value = "plugin:a b&c=d/é+%";
  const auto encoded = sshtunnel::http::percentEncode(value);
  // Only unreserved characters and '%' may appear, so a space written as '+' would fail here even
  // though the decoder would accept it.
  EXPECT_EQ(encoded.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~%"),
            std::string::npos)
      << encoded;
  EXPECT_EQ(parseFormEncoded("cursor=" + encoded)->at("cursor"), value);
}

TEST(StatusPage, Sizes) {
  const struct {
    std::uint64_t n;
    // The rows give one decimal to 1.0, 1.5 and 5.0 but none to 20 or 16. 1536 / 1024 is 1.5, and
    // the largest 64-bit value, just short of 16 EiB, rounds up to it.
    const char* text;
  } cases[] = {{0, "0 B"}, {1023, "1023 B"}, {1024, "1.0 KiB"}, {1536, "1.5 KiB"}, {20 * 1024 * 1024, "20 MiB"},
               {5ull << 40, "5.0 TiB"}, {~0ull, "16 EiB"}};
  for (const auto& c : cases) EXPECT_EQ(sshtunnel::http::formatBytes(c.n), c.text) << c.n;
}

// The policy allows exactly the style the page carries: a change to one without the other would leave the
// page unstyled in a browser without any test noticing otherwise.
TEST(StatusPage, PolicyNamesThePagesStyle) {
  sshtunnel::http::StatusPageData data;
  const std::string html = sshtunnel::http::renderStatusPage(data);
  const auto open = html.find("<style>");
  const auto close = html.find("</style>");
  ASSERT_NE(open, std::string::npos);
  ASSERT_EQ(html.find("<style>", open + 1), std::string::npos) << "one style element";
  // The 7 skips the length of "<style>". The digest must cover exactly the bytes between the tags,
  // white space included, because a browser hashes the same span.
  const std::string style = html.substr(open + 7, close - open - 7);
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_Digest(style.data(), style.size(), digest, &len, EVP_sha256(), nullptr);
  const std::string hash = ssh::base64_encode(std::string_view(reinterpret_cast<const char*>(digest), len));
  EXPECT_NE(sshtunnel::http::statusPageCSP().find("style-src 'sha256-" + hash + "'"), std::string::npos)
      << sshtunnel::http::statusPageCSP();
  EXPECT_NE(html.find("No live tunnels."), std::string::npos);
  EXPECT_EQ(html.find("class=\"notice"), std::string::npos) << "no notice unless one was asked for";
}

}  // namespace

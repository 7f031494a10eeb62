/*
 * Tests how the command of an SSH session becomes the proxy settings of its connection. Text goes
 * through parseProxyOptions, which leans on the host and header validators, and yields a
 * ProxyConfig that later answers questions about visitor addresses and basic auth. ProxyOptions
 * stores one such configuration per connection, and ProxyConfigFromContext finds it through a
 * connection context or a context derived from it. Most tests are tables that pair an input with a
 * result or an exact error text, so the order in which checks run is part of what they pin down.
 */
#include "sshtunnel/session/proxy_options.h"

#include "sshtunnel/session/connection_context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace sshtunnel::ssh2 {
namespace {

// One text answers several mistakes: an unknown word after the first, a repeated single-use
// option, a missing or unwanted value, and too many header options. It is compared in full, so a
// new option or a changed word in the usage text must be made here too.
constexpr const char* kUsage =
    "supported options: --host-header=HOST[:PORT], --https-only, --request-header=NAME:VALUE, "
    "--remove-request-header=NAME, --list, --basic-auth=USER:PASSWORD, --allow-ip=CIDR[,CIDR...], "
    "--deny-ip=CIDR[,CIDR...], --log-requests, --help (no shell commands)";
constexpr const char* kTwice = "each request header may be changed only once";
constexpr const char* kBadHost = "invalid Host header";
constexpr const char* kBadPort = "Host port must be between 1 and 65535";
constexpr const char* kBadHostName = "invalid Host name";
constexpr const char* kBracketed = "bracketed Host must be IPv6";
constexpr const char* kHeaderForm = "request header must be NAME:VALUE without whitespace";
constexpr const char* kHeaderValue = "invalid request header value";
constexpr const char* kHeaderName = "invalid request header name";
constexpr const char* kRouting = "Zelvio routing headers cannot be changed";
constexpr const char* kHopByHop = "hop-by-hop and routing headers cannot be changed";
constexpr const char* kNotInitial = "proxy options require the initial SSH session";

// One line per configuration, so a mismatch shows every field at once.
std::string describe(const ProxyConfig& c) {
  // Two configurations compare equal here when host, https flag and both header lists agree, order
  // included. Basic auth, IP rules, LogRequests and Help are not printed, so tests of those look
  // at the fields or the methods directly.
  std::ostringstream out;
  out << "host=\"" << c.HostHeader << "\" https=" << c.HTTPSOnly << " set=[";
  for (const auto& h : c.RequestHeaders) out << h.Name << ":" << h.Value << ";";
  out << "] remove=[";
  for (const auto& n : c.RemoveRequestHeaders) out << n << ";";
  out << "]";
  return out.str();
}

// Numbers run from 1 to n and each word ends in a space, so callers can append another option
// directly. With prefix "--request-header=X-Set-", n 2 and suffix ":v" the result is
// "--request-header=X-Set-1:v --request-header=X-Set-2:v ".
std::string repeatWords(const std::string& prefix, int n, const std::string& suffix) {
  std::string out;
  for (int i = 1; i <= n; ++i) out += prefix + std::to_string(i) + suffix + " ";
  return out;
}

TEST(ProxyOptionsTest, ParseProxyOptions) {
  struct Case {
    std::string command;
    ProxyConfig want;         // when accepted
    const char* err = nullptr;  // the exact text when refused
  };
  // Eight is the most of each kind that is accepted. The eight sets take 8 * 27 = 216 bytes and
  // the eight removes 8 * 32 = 256, together 472, so the joined command stays under the 512-byte
  // limit and tests the counts alone.
  const std::string eightSets = repeatWords("--request-header=X-Set-", 8, ":v");
  const std::string eightRemoves = repeatWords("--remove-request-header=X-Del-", 8, "");
  ProxyConfig eightEach;
  for (int i = 1; i <= 8; ++i) {
    eightEach.RequestHeaders.push_back({"X-Set-" + std::to_string(i), "v"});
    eightEach.RemoveRequestHeaders.push_back("X-Del-" + std::to_string(i));
  }
  // Exactly 512 bytes with the leading spaces counted, and one more.
  const std::string at512 = std::string(512 - 12, ' ') + "--https-only";
  // "--https-only" is 12 bytes, so 500 spaces bring it to exactly 512 and this extra one to 513.
  // Trimming first would hide the difference and let both through.
  const std::string over512 = " " + at512;

  // The first word decides the mode. If it is not an exact option name, the whole command is taken
  // as a plain one and gives the empty configuration without an error, even at 2007 bytes. Once it
  // is an option, the size limit applies and each further word must be an option too:
  // "--https-only; rm" is plain, while "--https-only ; rm" is a usage error. Words are handled
  // from left to right, so a bad host in the first word is reported before a bad second word.
  const std::vector<Case> cases = {
      // Not proxy options: the empty configuration, whatever follows and however long.
      {"", {}},
      {" \t\r\n ", {}},
      {"ls -la /tmp", {}},
      {"echo --https-only=bad --bogus", {}},
      {"--HTTPS-ONLY", {}},
      {"--https", {}},
      {"--https-only; rm -rf /", {}},  // the first word is "--https-only;"
      {"uptime " + std::string(2000, 'a'), {}},
      // Accepted options.
      {"--https-only", {"", true, {}, {}}},
      {"  --https-only\t", {"", true, {}, {}}},
      {at512, {"", true, {}, {}}},
      {"--host-header=Example.COM:8080 --https-only", {"Example.COM:8080", true, {}, {}}},
      {"--host-header=app.internal.", {"app.internal.", false, {}, {}}},
      {"--host-header=[2001:db8::1]:8443", {"[2001:db8::1]:8443", false, {}, {}}},
      {"--request-header=x-api-key:a=b:c", {"", false, {{"X-Api-Key", "a=b:c"}}, {}}},
      {"--remove-request-header=cookie --request-header=X-ONE:1",
       {"", false, {{"X-One", "1"}}, {"Cookie"}}},
      // A no-break space separates words like any other white space.
      {"--https-only\xC2\xA0--host-header=a.example", {"a.example", true, {}, {}}},
      {eightSets + eightRemoves, eightEach},
      // Size limit: checked on the untrimmed text once the first word is an option.
      {over512, {}, "SSH options exceed 512 bytes"},
      {"--https-only" + std::string(501, ' '), {}, "SSH options exceed 512 bytes"},
      // Grammar, repetition and count violations.
      {"--https-only=", {}, kUsage},
      {"--https-only=yes", {}, kUsage},
      {"--https-only --https-only", {}, kUsage},
      {"--host-header", {}, kUsage},
      {"--host-header=a.example --host-header=b.example", {}, kUsage},
      {"--request-header", {}, kUsage},
      {"--remove-request-header", {}, kUsage},
      {"--https-only ls", {}, kUsage},
      {"--https-only --HTTPS-ONLY", {}, kUsage},
      {"--https-only ; rm -rf /", {}, kUsage},
      {eightSets + "--request-header=X-Set-9:v", {}, kUsage},
      {eightSets + "--request-header=bad", {}, kUsage},  // the count is checked before the value
      {eightRemoves + "--remove-request-header=X-Del-9", {}, kUsage},
      // Each header touched once, compared without letter case.
      {"--request-header=X-A:1 --remove-request-header=x-a", {}, kTwice},
      {"--remove-request-header=x-a --request-header=X-A:1", {}, kTwice},
      {"--request-header=X-A:1 --request-header=x-A:2", {}, kTwice},
      {"--remove-request-header=Cookie --remove-request-header=COOKIE", {}, kTwice},
      // Validator errors come through unchanged; the first failure wins.
      {"--host-header=", {}, kBadHost},
      {"--host-header=a.example:0", {}, kBadPort},
      {"--host-header=[192.0.2.1]", {}, kBracketed},
      {"--host-header=bad_name --https-only=x", {}, kBadHostName},
      {"--request-header=novalue", {}, kHeaderForm},
      {"--request-header=X-A:b\x01", {}, kHeaderValue},
      {"--request-header=bad(name:v", {}, kHeaderName},
      {"--remove-request-header=X-Forwarded-For", {}, kRouting},
      {"--remove-request-header=Connection", {}, kHopByHop},
  };
  for (const auto& c : cases) {
    // Long commands are cut to 120 bytes in the trace, and the full size is printed beside them
    // because some cases differ only in length.
    SCOPED_TRACE("command \"" + c.command.substr(0, 120) + "\" (" + std::to_string(c.command.size()) + " bytes)");
    auto got = parseProxyOptions(c.command);
    if (c.err) {
      // The streamed text is evaluated only when the assertion fails, so *got is read only when it
      // holds a value. The same holds for got.error() in the other branch.
      ASSERT_FALSE(got.has_value()) << describe(*got);
      EXPECT_EQ(got.error().message(), c.err);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(describe(*got), describe(c.want));
    }
  }
}

// The owner's access and logging options: what each word accepts, and the exact error otherwise.
TEST(ProxyOptionsTest, OwnerOptions) {
  struct Case {
    std::string command;
    const char* err = nullptr;  // nullptr: accepted
  };
  // Fifteen addresses with trailing commas plus a sixteenth without one, since a trailing comma
  // would add an empty range and be refused. The limit of 16 counts allow and deny ranges
  // together, which is why a single --deny-ip on top of this fails.
  std::string sixteen = "--allow-ip=";
  for (int i = 1; i <= 15; ++i) sixteen += "10.0.0." + std::to_string(i) + ",";
  sixteen += "10.0.0.16";
  // Credentials split at the first colon, so "me:pa:ss:word" is user "me" with password
  // "pa:ss:word". The user is checked first and may take 64 bytes, the password 128; "me" without
  // a colon therefore fails on the password. A refused range is quoted in the error with quotes
  // and control bytes escaped, so raw terminal bytes from the client do not reach the message.
  const std::vector<Case> cases = {
      {"--basic-auth=me:secret"},
      {"--basic-auth=me:pa:ss:word"},                       // the password may hold ":"
      {"--basic-auth=" + std::string(64, 'u') + ":" + std::string(128, 'p')},
      {"--basic-auth=j\xC3\xB6rg:p\xC3\xA4sswort"},         // UTF-8 in both
      {"--basic-auth=:secret", "invalid basic auth user"},
      {"--basic-auth=" + std::string(65, 'u') + ":p", "invalid basic auth user"},
      {"--basic-auth=m\x01" "e:p", "invalid basic auth user"},
      {"--basic-auth=me", "invalid basic auth password"},
      {"--basic-auth=me:", "invalid basic auth password"},
      {"--basic-auth=me:" + std::string(129, 'p'), "invalid basic auth password"},
      {"--basic-auth=me:p\x7F", "invalid basic auth password"},
      {"--basic-auth", kUsage},
      {"--basic-auth=a:b --basic-auth=c:d", kUsage},
      {"--allow-ip=10.0.0.0/8,2001:db8::/32 --deny-ip=10.1.2.3,::1"},
      {"--allow-ip=0.0.0.0/0 --deny-ip=::/0"},
      {sixteen},
      {sixteen + " --deny-ip=10.0.0.17", "at most 16 IP ranges in all"},
      {"--allow-ip=10.0.0.0/33", "invalid IP range \"10.0.0.0/33\""},
      {"--allow-ip=::/129", "invalid IP range \"::/129\""},
      {"--allow-ip=10.0.0.0/", "invalid IP range \"10.0.0.0/\""},
      {"--allow-ip=10.0.0.0/+8", "invalid IP range \"10.0.0.0/+8\""},
      {"--allow-ip=10.0.0.1,", "invalid IP range \"\""},
      {"--deny-ip=example.com", "invalid IP range \"example.com\""},
      {"--deny-ip=fe80::1%eth0", "invalid IP range \"fe80::1%eth0\""},
      {"--deny-ip=a\"b\x1b", "invalid IP range \"a\\\"b\\x1b\""},
      {"--allow-ip", kUsage},
      {"--allow-ip=10.0.0.1 --allow-ip=10.0.0.2", kUsage},
      {"--log-requests --help"},
      {"--log-requests=yes", kUsage},
      {"--log-requests --log-requests", kUsage},
      {"--help=1", kUsage},
      {"--help --help", kUsage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("command \"" + c.command.substr(0, 120) + "\"");
    auto got = parseProxyOptions(c.command);
    if (c.err) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.err);
    } else {
      EXPECT_TRUE(got.has_value()) << got.error().message();
    }
  }
  // The owner options combine in one command, and BasicAuth tests true once credentials were
  // given.
  auto both = parseProxyOptions("--log-requests --help --basic-auth=a:b");
  ASSERT_TRUE(both.has_value());
  EXPECT_TRUE(both->LogRequests && both->Help && both->BasicAuth);
}

TEST(ProxyOptionsTest, VisitorAddressRules) {
  struct Case {
    std::string options;
    std::string visitor;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"--https-only", "198.51.100.7:4000", true},  // no rules: everyone
      {"--allow-ip=10.0.0.0/8", "10.200.3.4:5000", true},
      {"--allow-ip=10.0.0.0/8", "11.0.0.1:5000", false},
      {"--allow-ip=10.0.0.0/8", "[::ffff:10.1.1.1]:80", true},  // IPv4 through a dual-stack socket
      {"--allow-ip=10.1.2.3", "10.1.2.3:1", true},               // a bare address is one host
      {"--allow-ip=10.1.2.3", "10.1.2.4:1", false},
      {"--allow-ip=10.1.2.3/8", "10.9.9.9:1", true},             // host bits beyond the prefix do not matter
      {"--allow-ip=2001:db8::/32", "[2001:db8:1::5]:443", true},
      {"--allow-ip=2001:db8::/32", "[2001:db9::5]:443", false},
      {"--allow-ip=2001:db8::/32", "10.0.0.1:1", false},
      {"--allow-ip=::1", "[::1]:8080", true},
      {"--allow-ip=::1", "127.0.0.1:8080", false},
      {"--allow-ip=0.0.0.0/0", "[2001:db8::1]:1", false},         // an IPv4 range holds no IPv6 visitor
      {"--deny-ip=192.0.2.0/24", "192.0.2.200:9", false},
      {"--deny-ip=192.0.2.0/24", "192.0.3.1:9", true},
      {"--deny-ip=::/0", "[2001:db8::1]:1", false},
      {"--deny-ip=::/0", "203.0.113.1:1", false},                 // ::/0 holds the mapped IPv4 form too
      {"--allow-ip=10.0.0.0/8 --deny-ip=10.6.6.6", "10.6.6.6:1", false},  // deny wins
      {"--allow-ip=10.0.0.0/8 --deny-ip=10.6.6.6", "10.6.6.7:1", true},
      {"--allow-ip=10.0.0.0/8", "/run/socket", false},            // no address: refused when there are rules
      {"--allow-ip=10.0.0.0/8", "10.0.0.1", true},                // an address without a port
      {"--allow-ip=2001:db8::/32", "2001:db8::9", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options + " visitor " + c.visitor);
    // The rules come from the parser rather than being built by hand, so each case covers both how
    // a range is stored and how it is matched.
    auto config = parseProxyOptions(c.options);
    ASSERT_TRUE(config.has_value()) << config.error().message();
    EXPECT_EQ(config->AllowsVisitor(c.visitor), c.allowed);
  }
}

TEST(ProxyOptionsTest, BasicAuthMatches) {
  auto config = parseProxyOptions("--basic-auth=j\xC3\xB6rg:pa:ss");
  ASSERT_TRUE(config.has_value());
  // base64("jörg:pa:ss") = "asO2cmc6cGE6c3M="
  const std::vector<std::pair<std::string, bool>> cases = {
      {"Basic asO2cmc6cGE6c3M=", true},
      {"basic asO2cmc6cGE6c3M=", true},
      {"BASIC  asO2cmc6cGE6c3M=  ", true},
      {"Basic asO2cmc6cGE6c3N=", false},  // another password (slack bits refused too)
      {"Basic asO2cmc6cGE6", false},      // "jörg:pa:" — a prefix
      {"Basic am9yZzpwYTpzcw==", false},  // "jorg:pa:ss" without the umlaut
      {"Bearer asO2cmc6cGE6c3M=", false},
      {"Basicasო2", false},
      {"Basic", false},
      {"", false},
      {"Basic !!!!", false},
  };
  for (const auto& [header, want] : cases) EXPECT_EQ(config->BasicAuthMatches(header), want) << header;
  EXPECT_TRUE(ProxyConfig{}.BasicAuthMatches(""));  // no credentials asked for
}

TEST(ProxyOptionsTest, IsRecognizedProxyOption) {
  // The part before the first "=" must equal an option name exactly, letter case included. A wrong
  // value does not matter here: "--https-only=1" is recognized, so parseProxyOptions answers it
  // with a usage error instead of treating it as a plain command. "=--https-only" has an empty
  // name and is not recognized.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"--https-only", true},
      {"--https-only=1", true},
      {"--host-header=x", true},
      {"--request-header", true},
      {"--remove-request-header=", true},
      {"--basic-auth=a:b", true},
      {"--allow-ip", true},
      {"--deny-ip=x", true},
      {"--log-requests", true},
      {"--help", true},
      {"--helpme", false},
      {"--https", false},
      {"--https-onlyx", false},
      {"--HTTPS-ONLY", false},
      {"https-only", false},
      {"=--https-only", false},
      {"", false},
  };
  for (const auto& [word, want] : cases) EXPECT_EQ(isRecognizedProxyOption(word), want) << "word \"" << word << "\"";
}

TEST(ProxyOptionsTest, ValidateHostHeader) {
  struct Case {
    std::string value;
    const char* err = nullptr;  // nullptr: accepted unchanged
  };
  // 63 bytes is the longest label accepted; the cases below add one "a" to reach 64 and fail. In
  // the same way host253 passes, and one more "b" makes the name too long.
  const std::string label63(63, 'a');
  // 253 bytes: four 63-byte labels and three dots, minus two bytes.
  const std::string host253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  // The tables show the order of checks. Forbidden characters, overall size and the general shape
  // come first, then the port, then brackets, then the name. So 261 letters give the general error
  // and not the name-length one, and "host:http" fails on shape because its port is not made of
  // digits. The last colon starts the port: "a:b:80" leaves the name "a:b", which is invalid. A
  // port of twenty nines does not fit in 64 bits and must be refused, not wrapped into range.
  const std::vector<Case> cases = {
      {"example.com"},
      {"Example.COM:8080"},
      {"example.com."},
      {"localhost:1"},
      {"localhost:65535"},
      {"192.0.2.1:80"},
      {"[::1]"},
      {"[2001:db8::1]:443"},
      {"[::ffff:192.0.2.1]"},
      {label63 + ".example"},
      {host253},
      {host253 + ":65535"},  // the length limit applies to the name, not the port
      // Forbidden characters, length, and text that is not a bare URL authority.
      {"", kBadHost},
      {std::string(261, 'a'), kBadHost},
      {"a/b", kBadHost},
      {"a?b", kBadHost},
      {"a#b", kBadHost},
      {"user@host", kBadHost},
      {"a\\b", kBadHost},
      {"a%41", kBadHost},
      {"a\"b", kBadHost},
      {"a'b", kBadHost},
      {"a\rb", kBadHost},
      {"a\nb", kBadHost},
      {"a\tb", kBadHost},
      {"a b", kBadHost},
      {"a\x01" "b", kBadHost},
      {"a{b", kBadHost},
      {":80", kBadHost},
      {"[]", kBadHost},
      {"[]:80", kBadHost},
      {"[::1", kBadHost},
      {"[::1]x", kBadHost},
      {"host:http", kBadHost},
      // Ports.
      {"example.com:", kBadPort},
      {"example.com:0", kBadPort},
      {"example.com:65536", kBadPort},
      {"example.com:99999999999999999999", kBadPort},
      {"[::1]:", kBadPort},
      {"[::1]:0", kBadPort},
      // Bracketed literals.
      {"[192.0.2.1]", kBracketed},
      {"[example.com]:80", kBracketed},
      {"[::1]]", kBracketed},
      // Names.
      {host253 + "b", "Host name too long"},
      {"-a.example", kBadHostName},
      {"a-.example", kBadHostName},
      {"a..example", kBadHostName},
      {".example", kBadHostName},
      {".", kBadHostName},
      {"example.com..", kBadHostName},
      {"under_score.example", kBadHostName},
      {label63 + "a.example", kBadHostName},
      {"caf\xC3\xA9.example", kBadHostName},
      {"a:b:80", kBadHostName},
  };
  for (const auto& c : cases) {
    auto got = validateHostHeader(c.value);
    if (c.err) {
      ASSERT_FALSE(got.has_value()) << "value \"" << c.value << "\" accepted";
      EXPECT_EQ(got.error().message(), c.err) << "value \"" << c.value << "\"";
    } else {
      ASSERT_TRUE(got.has_value()) << "value \"" << c.value << "\": " << got.error().message();
      // An accepted host comes back byte for byte: letter case, a single trailing dot and the port
      // are all kept.
      EXPECT_EQ(*got, c.value);
    }
  }
}

TEST(ProxyOptionsTest, ParseRequestHeader) {
  struct Case {
    std::string value;
    RequestHeader want;
    const char* err = nullptr;
  };
  // The text splits at the first colon, so "X-A:b:c" has the value "b:c". Three steps follow in
  // order: the value must be 1 to 256 bytes without white space at either end, then the name is
  // checked, then the value's characters. Hence "bad name:" reports the form, while "bad
  // name:v\x01" reports the name. In "1x-a" the x stays small because only the first character and
  // those after a hyphen are raised.
  const std::vector<Case> cases = {
      {"x-api-key:abc", {"X-Api-Key", "abc"}},
      {"X-A:b:c", {"X-A", "b:c"}},
      {"x-a:a b", {"X-A", "a b"}},  // inner white space is fine
      {"x-a:caf\xC3\xA9", {"X-A", "caf\xC3\xA9"}},
      {"x-a:\xFF\xFE", {"X-A", "\xFF\xFE"}},  // not UTF-8: passes as replacement characters
      {"1x-a:v", {"1x-A", "v"}},
      {"x-a:" + std::string(256, 'v'), {"X-A", std::string(256, 'v')}},
      {"novalue", {}, kHeaderForm},
      {"x-a:", {}, kHeaderForm},
      {"x-a: b", {}, kHeaderForm},
      {"x-a:b ", {}, kHeaderForm},
      {"x-a:\tb", {}, kHeaderForm},
      {"x-a:b\xC2\xA0", {}, kHeaderForm},  // trailing no-break space
      {"x-a:" + std::string(257, 'v'), {}, kHeaderForm},
      {"bad name:", {}, kHeaderForm},  // the value is checked before the name
      {":v", {}, kHeaderName},
      {"bad name:v", {}, kHeaderName},
      {"bad name:v\x01", {}, kHeaderName},  // the name is checked before the value's characters
      {"Host:x", {}, kHopByHop},
      {"zelvio-user:x", {}, kRouting},
      {"x-a:b\x01" "c", {}, kHeaderValue},
      {"x-a:b\nc", {}, kHeaderValue},
      {"x-a:b\x7F" "c", {}, kHeaderValue},
  };
  for (const auto& c : cases) {
    auto got = parseRequestHeader(c.value);
    if (c.err) {
      ASSERT_FALSE(got.has_value()) << "value \"" << c.value << "\" accepted";
      EXPECT_EQ(got.error().message(), c.err) << "value \"" << c.value << "\"";
    } else {
      ASSERT_TRUE(got.has_value()) << "value \"" << c.value << "\": " << got.error().message();
      EXPECT_EQ(got->Name, c.want.Name) << "value \"" << c.value << "\"";
      EXPECT_EQ(got->Value, c.want.Value) << "value \"" << c.value << "\"";
    }
  }
}

TEST(ProxyOptionsTest, ValidateMutableHeaderName) {
  struct Case {
    std::string name;
    std::string want;  // the canonical form when accepted
    const char* err = nullptr;
  };
  // Accepted names are returned in canonical form, with a capital at the start and after each
  // hyphen and small letters elsewhere, so later comparisons need not care about letter case.
  // Zelvio and "x-forwarded-" names are refused by prefix, the hop-by-hop ones as listed here by
  // name: "TE" is refused but "tex" passes. The length limit is 64 bytes.
  const std::vector<Case> cases = {
      {"x-api-key", "X-Api-Key"},
      {"CONTENT-TYPE", "Content-Type"},
      {"a", "A"},
      {"x-forwarded", "X-Forwarded"},  // only the "x-forwarded-" prefix is reserved
      {"tex", "Tex"},
      {"!#$&*+.^_`|~", "!#$&*+.^_`|~"},
      {std::string(64, 'h'), "H" + std::string(63, 'h')},
      {"", "", kHeaderName},
      {std::string(65, 'h'), "", kHeaderName},
      {"bad name", "", kHeaderName},
      {"bad:name", "", kHeaderName},
      {"caf\xC3\xA9", "", kHeaderName},
      {"ZELVIO-Id", "", kRouting},
      {"x-zelvio-user", "", kRouting},
      {"X-Forwarded-Proto", "", kRouting},
      {"TE", "", kHopByHop},
      {"host", "", kHopByHop},
      {"Trailer", "", kHopByHop},
      {"upgrade", "", kHopByHop},
      {"Forwarded", "", kHopByHop},
      {"connection", "", kHopByHop},
      {"Keep-Alive", "", kHopByHop},
      {"content-length", "", kHopByHop},
      {"Proxy-Connection", "", kHopByHop},
      {"TRANSFER-ENCODING", "", kHopByHop},
      {"proxy-authenticate", "", kHopByHop},
      {"Proxy-Authorization", "", kHopByHop},
  };
  for (const auto& c : cases) {
    auto got = validateMutableHeaderName(c.name);
    if (c.err) {
      ASSERT_FALSE(got.has_value()) << "name \"" << c.name << "\" accepted";
      EXPECT_EQ(got.error().message(), c.err) << "name \"" << c.name << "\"";
    } else {
      ASSERT_TRUE(got.has_value()) << "name \"" << c.name << "\": " << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(ProxyOptionsTest, ConfigureSucceedsOncePerConnection) {
  ProxyOptions holder;
  EXPECT_EQ(holder.Config(), nullptr);

  ASSERT_TRUE(holder.Configure("--https-only --request-header=x-a:1"));
  // The returned pointer is kept so that the end of the test can show that the very same object is
  // still stored, not an equal replacement.
  const auto first = holder.Config();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(describe(*first), describe({"", true, {{"X-A", "1"}}, {}}));

  // A later valid command, option or not, is refused and changes nothing.
  for (const char* command : {"--host-header=a.example", "ls", ""}) {
    // "ls" and the empty command parse to the empty configuration, yet they are refused as well:
    // what counts is that a configuration is already stored, not what the new one holds.
    auto again = holder.Configure(command);
    ASSERT_FALSE(again) << "command \"" << command << "\"";
    EXPECT_EQ(again.error().message(), kNotInitial) << "command \"" << command << "\"";
  }
  // A bad command reports its own error first.
  auto bad = holder.Configure("--https-only=1");
  // Parsing comes before the check for a stored configuration, so the usage error appears here
  // although the holder is already taken.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), kUsage);
  EXPECT_EQ(holder.Config(), first);
  EXPECT_EQ(describe(*holder.Config()), describe(*first));
}

// A plain command uses up the connection's single chance. Config() becomes non-null with empty
// settings, which differs from the null of an unconfigured holder, and a later option command is
// refused.
TEST(ProxyOptionsTest, PlainCommandConfiguresTheEmptyConfiguration) {
  ProxyOptions holder;
  ASSERT_TRUE(holder.Configure("tail -f /var/log/syslog"));
  ASSERT_NE(holder.Config(), nullptr);
  EXPECT_EQ(describe(*holder.Config()), describe({}));
  auto later = holder.Configure("--https-only");
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().message(), kNotInitial);
}

// A command that fails to parse stores nothing and does not use up the chance, so a corrected one
// can still succeed.
TEST(ProxyOptionsTest, ParseErrorLeavesTheHolderUnconfigured) {
  ProxyOptions holder;
  auto bad = holder.Configure("--remove-request-header=Host");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), kHopByHop);
  EXPECT_EQ(holder.Config(), nullptr);

  ASSERT_TRUE(holder.Configure("--host-header=a.example"));
  ASSERT_NE(holder.Config(), nullptr);
  EXPECT_EQ(holder.Config()->HostHeader, "a.example");
}

TEST(ProxyOptionsTest, ConcurrentConfigureHasOneWinner) {
  ProxyOptions holder;
  constexpr int kThreads = 8;
  std::atomic<int> ok{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // i is captured by value because the loop changes it while earlier threads may still be
    // running. Each thread offers a valid host of its own, so losing the race is the only expected
    // reason for a refusal. Any other error raises neither counter, and the totals of 1 and 7 then
    // fail.
    threads.emplace_back([&, i] {
      auto r = holder.Configure("--host-header=h" + std::to_string(i) + ".example");
      if (r) ok++;
      else if (r.error().message() == kNotInitial) refused++;
    });
  }
  // Joining first makes the counters final and ends the threads' use of the holder before it is
  // read and destroyed.
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(refused.load(), kThreads - 1);
  ASSERT_NE(holder.Config(), nullptr);
  EXPECT_TRUE(holder.Config()->HostHeader.starts_with("h"));
}

TEST(ProxyOptionsTest, ProxyConfigFromContext) {
  const std::string empty = describe({});
  // Three ways to have no holder give the empty configuration: a null context, a context without
  // the key, and the key present with a null pointer.
  EXPECT_EQ(describe(ProxyConfigFromContext(nullptr)), empty);
  EXPECT_EQ(describe(ProxyConfigFromContext(async::Context::background().get())), empty);
  auto noHolder = async::Context::with_value<proxyOptionsKey>(async::Context::background(), nullptr);
  EXPECT_EQ(describe(ProxyConfigFromContext(noHolder.get())), empty);

  auto holder = std::make_shared<ProxyOptions>();
  // The context holds the shared holder, not a copy of its settings. That is why the forward
  // context made before Configure reads as empty at first and shows the new settings afterwards.
  auto conn = async::Context::with_value<proxyOptionsKey>(async::Context::with_cancel(async::Context::background()),
                                                          holder);
  // Forwards usually exist before the session command arrives: their contexts see the configuration
  // as soon as it is stored.
  auto forward = async::Context::with_cancel(conn);
  EXPECT_EQ(describe(ProxyConfigFromContext(forward.get())), empty);

  ASSERT_TRUE(holder->Configure("--https-only --request-header=x-a:1 --remove-request-header=cookie"));
  const std::string want = describe(
      {"", true, {{"X-A", "1"}}, {"Cookie"}});
  EXPECT_EQ(describe(ProxyConfigFromContext(conn.get())), want);

  // A copy: changing it, lists included, leaves the stored configuration alone.
  ProxyConfig copy = ProxyConfigFromContext(forward.get());
  EXPECT_EQ(describe(copy), want);
  copy.HostHeader = "changed.example";
  // Changing an element in place would show through if the copy shared its list with the stored
  // configuration; appending and clearing check the same for the lists as a whole.
  copy.RequestHeaders[0].Value = "changed";
  copy.RequestHeaders.push_back({"X-B", "2"});
  copy.RemoveRequestHeaders.clear();
  EXPECT_EQ(describe(ProxyConfigFromContext(forward.get())), want);
  EXPECT_EQ(describe(*holder->Config()), want);
}

TEST(ProxyOptionsTest, NewConnectionContextStartsUnconfigured) {
  auto ctx = newConnectionContext(standaloneAuthSession{});
  const auto* holder = ctx->value<proxyOptionsKey>();
  // Two checks are needed: value() returns a pointer to the stored shared pointer, so the first
  // shows that the key is present and the second that it refers to a holder.
  ASSERT_NE(holder, nullptr);
  ASSERT_NE(*holder, nullptr);
  EXPECT_EQ((*holder)->Config(), nullptr);
  ASSERT_TRUE((*holder)->Configure("--host-header=Svc.Local:3000"));
  // The temporary child context lives until the end of the full expression, and the configuration
  // is returned by value, so HostHeader is read while both still exist.
  EXPECT_EQ(ProxyConfigFromContext(async::Context::with_cancel(ctx).get()).HostHeader, "Svc.Local:3000");
}

}  // namespace
}  // namespace sshtunnel::ssh2

/*
 * Covers the standalone plugin's wire format and rules: decoding and encoding JSON-RPC frames,
 * event payloads, decisions, manifests and the methods a plugin may call. The tests call these
 * functions directly and compare exact JSON or error text, so key order and wording are part of
 * what they fix. Manifest tests pass through the process-wide settings and a fresh runtime, while
 * method tests work on an empty tunnel registry. A pipe stands in for stderr in the prefix test.
 */
#include "sshtunnel/plugin/standalone_plugin.h"

#include "sshtunnel/config/settings.h"
#include "sshtunnel/plugin/standalone_plugin_events.h"
#include "sshtunnel/plugin/standalone_plugin_methods.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <string>

namespace sshtunnel {
namespace {

namespace json = boost::json;

TEST(PluginFrames, DecodeAndEncode) {
  // Members arrive out of order and with an unknown one, and both are tolerated. The id contains a
  // space to show that compact output leaves string contents alone.
  auto m = decodeRPCMessage(R"({"id":"a b","params":{"x":[1, 2]},"method":"m","jsonrpc":"2.0","extra":1})");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->method, "m");
  // Ids and params travel as JSON values and are echoed compactly, keys in the wire order.
  standaloneRPCMessage reply{"2.0", m->id, "", std::nullopt, json::value(true), std::nullopt};
  EXPECT_EQ(encodeRPCMessage(reply), R"({"jsonrpc":"2.0","id":"a b","result":true})");
  // The encoder writes the members that are set and leaves out the empty method and the absent
  // params. Clearing the result first gives a reply that carries only the error.
  reply.result.reset();
  reply.error = standaloneRPCError{-32000, "busy"};
  EXPECT_EQ(encodeRPCMessage(reply), R"({"jsonrpc":"2.0","id":"a b","error":{"code":-32000,"message":"busy"}})");

  // A plugin's bytes that are not UTF-8 do not end the conversation; what goes back is valid UTF-8.
  auto latin = decodeRPCMessage("{\"jsonrpc\":\"2.0\",\"id\":\"caf\xe9\",\"method\":\"m\"}");
  ASSERT_TRUE(latin.has_value());
  reply = standaloneRPCMessage{"2.0", latin->id, "", std::nullopt, json::value(1), std::nullopt};
  EXPECT_EQ(encodeRPCMessage(reply), "{\"jsonrpc\":\"2.0\",\"id\":\"caf\xEF\xBF\xBD\",\"result\":1}");

  // Refused frames are text that is no JSON, JSON that is no object, and known members of the
  // wrong type. A code of 1.5 fails because it has to be an integer.
  for (const char* bad : {"[1]", "not json", R"({"jsonrpc":2})", R"({"method":5})", R"({"error":"x"})",
                          R"({"error":{"code":1.5}})"}) {
    EXPECT_FALSE(decodeRPCMessage(bad).has_value()) << bad;
  }
}

// Only an unsigned integer or null gives a number. Null reads as 0, whereas a missing id gives
// nothing, so the two stay distinct. 18446744073709551615 is the largest 64-bit value and must
// survive exactly; 1.0 and 1e2 are whole in value but written as floating point, so they do not
// count.
TEST(PluginFrames, ReplyIDs) {
  struct Case {
    const char* frame;
    std::optional<std::uint64_t> want;
  } cases[] = {
      {R"({"id":7})", 7},
      {R"({"id":18446744073709551615})", 18446744073709551615ull},
      {R"({"id":null})", 0},
      {R"({})", std::nullopt},
      {R"({"id":"1"})", std::nullopt},
      {R"({"id":-1})", std::nullopt},
      {R"({"id":1.0})", std::nullopt},
      {R"({"id":1e2})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto m = decodeRPCMessage(c.frame);
    ASSERT_TRUE(m.has_value()) << c.frame;
    EXPECT_EQ(replyID(m->id), c.want) << c.frame;
  }
}

TEST(PluginStderr, EveryLineAndEveryChunkIsPrefixed) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    standalonePluginStderrWriter w(fds[1]);
    // These writes finish before anyone reads, which works because the few bytes fit easily in the
    // pipe's buffer.
    ASSERT_TRUE(w.Write("one\ntwo\n").has_value());
    ASSERT_TRUE(w.Write("part").has_value());
    ASSERT_TRUE(w.Write("ial\n").has_value());
  }
  ::close(fds[1]);
  std::string got;
  char buf[256];
  // The loop ends when read returns 0, which requires the write end to be closed first; with it
  // still open, the last read would block.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  // The prefix is added for each write as well as for each line, so "part" and "ial" sent
  // separately end up on one line with a second prefix in the middle.
  EXPECT_EQ(got, "zelvio plugin: one\nzelvio plugin: two\nzelvio plugin: partzelvio plugin: ial\n");
}

TEST(PluginTimestamps, Rfc3339TrimmedFraction) {
  using namespace std::chrono;
  const system_clock::time_point base{seconds(1700000000)};
  EXPECT_EQ(standaloneTimestamp(base), "2023-11-14T22:13:20Z");
  // Trailing zeros are removed: 120 ms is .120 and prints as .12, while a whole second prints no
  // fraction at all. A single nanosecond keeps its leading zeros and so all nine digits.
  EXPECT_EQ(standaloneTimestamp(base + milliseconds(120)), "2023-11-14T22:13:20.12Z");
  EXPECT_EQ(standaloneTimestamp(base + nanoseconds(1)), "2023-11-14T22:13:20.000000001Z");
  const std::string id = randomPluginEventID();
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(PluginPayloads, TunnelKeysInOrderAndHeaderValuesNeverSent) {
  standalonePluginTunnel t;
  t.ID = "t1";
  t.Identity = {"standalone:SHA256:x", "SHA256:x", "laptop"};
  t.Protocol = "http";
  t.Endpoint = "http://a.example";
  t.RequestedPort = 80;
  t.ResolvedPort = 80;
  t.StartedAt = std::chrono::system_clock::time_point{std::chrono::seconds(0)};
  // Empty strings are still sent as "", so a plugin finds every one of these keys, but an unset
  // proxy shrinks to an empty object.
  EXPECT_EQ(json::serialize(standaloneTunnelJSON(t)),
            R"({"id":"t1","identity":{"id":"standalone:SHA256:x","fingerprint":"SHA256:x","label":"laptop"},)"
            R"("protocol":"http","endpoint":"http://a.example","requested_address":"","requested_port":80,)"
            R"("resolved_address":"","resolved_port":80,"remote_ip":"","client_version":"","ssh_user":"",)"
            R"("started_at":"1970-01-01T00:00:00Z","proxy":{}})");
  t.Proxy.HTTPSOnly = true;
  t.Proxy.RequestHeaderNames = {"X-Team"};
  // Proxy settings appear once they are set, and headers are represented by their names alone.
  EXPECT_EQ(json::serialize(standaloneTunnelJSON(t).at("proxy")), R"({"https_only":true,"request_header_names":["X-Team"]})");
  // A duration of 0 leaves duration_ms out altogether; 12 sends it as 12.
  auto stopped = standaloneTunnelEventJSON(t, 0);
  EXPECT_FALSE(stopped.contains("duration_ms"));
  EXPECT_EQ(standaloneTunnelEventJSON(t, 12).at("duration_ms").as_int64(), 12);
}

TEST(PluginDecisions, TypesAreChecked) {
  auto ok = decodeStandalonePluginDecision(json::parse(R"({"allow":true,"max_tunnels":3,"label":"l","other":[1]})"));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->Allow, true);
  EXPECT_EQ(ok->MaxTunnels, 3);
  // A null allow decodes without error but stays unset, so a caller must treat "no answer"
  // separately from both false and a decoding failure.
  EXPECT_FALSE(decodeStandalonePluginDecision(json::parse(R"({"allow":null})"))->Allow.has_value());
  for (const char* bad : {R"({"allow":"yes"})", R"({"allow":true,"max_tunnels":1.5})", R"({"reason":7})", "[]"}) {
    EXPECT_FALSE(decodeStandalonePluginDecision(json::parse(bad)).has_value()) << bad;
  }
}

// Runs one manifest through decoding and installation under the given auth mode and returns the
// error text, or an empty string on success. The "decode: " prefix shows which of the two stages
// refused it.
std::string manifestError(const char* manifest, const char* authMode = "keys") {
  auto& s = mutable_settings_for_startup();
  // The settings are shared by the whole process, so the old mode is saved here and put back
  // before returning; otherwise later tests would inherit this one's mode.
  const auto saved = s.auth_mode;
  s.auth_mode = authMode;
  auto decoded = decodeStandalonePluginManifest(json::parse(manifest));
  std::string out;
  if (!decoded) {
    out = "decode: " + decoded.error().message();
  } else {
    TunnelState tunnels;
    // A new runtime for each manifest keeps an earlier installation from affecting the next
    // result.
    standalonePluginRuntime runtime(standalonePluginRuntime::Passkey{}, "true", tunnels);
    auto installed = runtime.installManifest(*decoded);
    out = installed ? "" : installed.error().message();
  }
  s.auth_mode = saved;
  return out;
}

TEST(PluginManifest, Rules) {
  // Six empty subscriptions are reported as too many and not as an unsupported event, so the count
  // is checked before the entries. The name is cleaned first, which makes a blank with a control
  // character count as missing.
  struct Case {
    const char* manifest;
    // The configured mode decides how the manifest's own auth_mode is used. The same manifest,
    // asking for plugin mode with on_error=allow, is refused under "auto", where its request takes
    // effect, but accepted under "keys", where the setting wins.
    const char* authMode;
    std::string want;
  } cases[] = {
      {R"({"protocol_version":1,"name":"p","subscriptions":[{"event":"tunnel.started"}]})", "keys", ""},
      {R"({"protocol_version":2,"name":"p"})", "keys", "unsupported protocol version 2"},
      {R"({"protocol_version":1,"name":" \u0001 "})", "keys", "plugin name is required"},
      {R"({"protocol_version":1,"name":"p","subscriptions":[{},{},{},{},{},{}]})", "keys", "too many plugin subscriptions"},
      {R"({"protocol_version":1,"name":"p","subscriptions":[{"event":"auth.chek"}]})", "keys",
       "unsupported event \"auth.chek\""},
      {R"({"protocol_version":1,"name":"p","subscriptions":[{"event":"tunnel.started"},{"event":"tunnel.started"}]})",
       "keys", "duplicate event \"tunnel.started\""},
      {R"({"protocol_version":1,"name":"p","subscriptions":[{"event":"tunnel.check","on_error":"allow"}]})", "keys",
       "timeout_ms for tunnel.check must be between 100 and 5000"},
      {R"({"protocol_version":1,"name":"p","subscriptions":[{"event":"tunnel.check","timeout_ms":99,"on_error":"allow"}]})",
       "keys", "timeout_ms for tunnel.check must be between 100 and 5000"},
      {R"({"protocol_version":1,"name":"p","subscriptions":[{"event":"tunnel.check","timeout_ms":5000,"on_error":"allow"}]})",
       "keys", ""},
      {R"({"protocol_version":1,"name":"p","subscriptions":[{"event":"tunnel.check","timeout_ms":5001,"on_error":"allow"}]})",
       "keys", "timeout_ms for tunnel.check must be between 100 and 5000"},
      {R"({"protocol_version":1,"name":"p","subscriptions":[{"event":"auth.check","timeout_ms":100}]})", "keys",
       "on_error for auth.check must be allow or deny"},
      {R"({"protocol_version":1,"name":"p","auth_mode":"both"})", "keys", "manifest auth_mode must be keys or plugin"},
      {R"({"protocol_version":1,"name":"p"})", "plugin", "plugin auth mode requires auth.check with on_error=deny"},
      {R"({"protocol_version":1,"name":"p","auth_mode":"plugin","subscriptions":[{"event":"auth.check","timeout_ms":100,"on_error":"allow"}]})",
       "auto", "plugin auth mode requires auth.check with on_error=deny"},
      {R"({"protocol_version":1,"name":"p","auth_mode":"plugin","subscriptions":[{"event":"auth.check","timeout_ms":100,"on_error":"allow"}]})",
       "keys", ""},
      {R"({"protocol_version":"1","name":"p"})", "keys", "decode: cannot decode string into \"protocol_version\" (integer)"},
  };
  // The timeout bounds are inclusive: 100 and 5000 pass, 99 and 5001 fail, and a missing timeout
  // fails with the same message. A tunnel.started subscription needs neither timeout nor on_error.
  for (const auto& c : cases) EXPECT_EQ(manifestError(c.manifest, c.authMode), c.want) << c.manifest;
}

TEST(PluginMethods, ParameterErrorsAndUnknownMethods) {
  TunnelState tunnels;
  struct Case {
    const char* method;
    const char* params;  // nullptr: absent
    // These are the JSON-RPC codes for invalid params (-32602) and method not found (-32601). The
    // last row differs from a plausible name only in its capital letter, so method names are
    // matched with case.
    std::int64_t code;
    std::string message;
  } cases[] = {
      {"zelvio.tunnels.list", R"({"limit":11})", -32602, "limit must be between 1 and 10"},
      {"zelvio.tunnels.list", R"({"limit":-1})", -32602, "limit must be between 1 and 10"},
      {"zelvio.tunnels.list", R"({"limit":"5"})", -32602, "invalid params"},
      {"zelvio.tunnels.list", R"([1])", -32602, "invalid params"},
      {"zelvio.tunnels.list", R"({"cursor":"0123456789012345678901234567890123456789012345678901234567890123X"})", -32602,
       "cursor is too long"},
      {"zelvio.tunnels.disconnect", nullptr, -32602, "tunnel_id is required"},
      {"zelvio.tunnels.disconnect", R"({"tunnel_id":""})", -32602, "tunnel_id is required"},
      {"zelvio.tunnels.disconnect", R"({"tunnel_id":5})", -32602, "tunnel_id is required"},
      {"zelvio.identities.disconnect", "null", -32602, "identity_id is required"},
      {"Zelvio.status", nullptr, -32601, "method not found"},
  };
  for (const auto& c : cases) {
    std::optional<json::value> params;
    // A null pointer leaves the optional empty, while the text "null" becomes a present JSON null.
    // Both must end in the same "is required" error.
    if (c.params) params = json::parse(c.params);
    auto out = handleStandalonePluginRequest(tunnels, c.method, params);
    // Stops here on a wrong outcome, because std::get would throw if the variant held a result
    // instead of an error.
    ASSERT_TRUE(std::holds_alternative<standaloneRPCError>(out)) << c.method << " " << (c.params ? c.params : "");
    const auto& err = std::get<standaloneRPCError>(out);
    EXPECT_EQ(err.code, c.code) << c.method;
    EXPECT_EQ(err.message, c.message) << c.method;
  }
  // Limits 0 and 10 and a 64-byte cursor are fine; an empty registry gives an empty page.
  for (const char* ok : {R"({"limit":0})", R"({"limit":10,"cursor":"0123456789012345678901234567890123456789012345678901234567890123"})", "null"}) {
    auto out = handleStandalonePluginRequest(tunnels, "zelvio.tunnels.list", json::parse(ok));
    ASSERT_TRUE(std::holds_alternative<json::value>(out)) << ok;
    EXPECT_EQ(json::serialize(std::get<json::value>(out)), R"({"next_cursor":"","tunnels":[]})");
  }
  // Disconnecting an identity with no tunnels is a success with both counts at zero, not an error,
  // so a plugin can repeat the call without harm.
  auto gone = handleStandalonePluginRequest(tunnels, "zelvio.identities.disconnect", json::parse(R"({"identity_id":"plugin:x"})"));
  EXPECT_EQ(json::serialize(std::get<json::value>(gone)), R"({"connections_disconnected":0,"disconnected":0})");
}

}  // namespace
}  // namespace sshtunnel

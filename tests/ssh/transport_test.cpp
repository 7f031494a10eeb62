/*
 * Checks the version line parser directly, and the rest of the transport by talking to a live
 * server over a socketpair. The connection tests start a LoopbackServer, then drive a TestClient
 * through version exchange, key exchange and, where needed, login. Those that check the server's
 * view call finish(), which joins the server thread and so returns only once the connection has
 * ended. Tests that need an unusual packet order skip handshake() and send the pieces themselves,
 * built with message() and plain_packet(). Changes to client.kexinit must come before the
 * exchange, because that list decides the algorithms, strict mode and whether EXT_INFO is sent.
 */
#include "ssh/transport.h"

#include "ssh/test_client.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

namespace ssh {
namespace {

using testing::LoopbackServer;
using testing::str;
using testing::TestClient;
using testing::u32;

// The first three are the server's host keys; user is the key the client logs in with. It is
// Ed25519 like one of the host keys but a separate pair, so the two roles can't be mixed up
// unnoticed.
struct Keys {
  PrivateKey ed25519 = testing::make_key("ED25519");
  PrivateKey ecdsa = testing::make_key("EC", "P-256");
  PrivateKey rsa = testing::make_key("RSA");
  PrivateKey user = testing::make_key("ED25519");
};
// Made on the first call and kept for the whole run. The server's callback and the client must see
// the same user key, so a fresh set per call would make each login fail, and RSA generation is
// slow enough to matter when a server is started for each table row.
const Keys& keys() {
  static const Keys k;
  return k;
}

// Returns a fresh copy that a test may alter before it starts the server, for example to reorder
// the host keys or lower the rekey limits.
ServerConfig config() {
  ServerConfig c;
  c.host_keys = {keys().ed25519, keys().ecdsa, keys().rsa};
  // The decision rests on the key alone and ignores the connection metadata, which is why the
  // tests can log in under different user names.
  c.public_key_callback = [](const ConnMetadata&, const PublicKey& key) -> base::Result<Permissions> {
    if (key == keys().user.public_key()) return Permissions{{{"fp", key.fingerprint()}}};
    return base::Error("public key is not authorized");
  };
  return c;
}

// A packet in the clear as it travels before the first NEWKEYS, with explicit length and padding fields.
std::string plain_packet(std::string_view payload, std::uint8_t padding = 0) {
  // Zero means "work it out"; another value is used unchanged, so a test can ask for less than the
  // four bytes the protocol requires.
  if (padding == 0) {
    // Length field (4), padding length byte (1), payload and padding must add up to a multiple of
    // 8. For an IGNORE carrying "abc" the payload is 1 + 4 + 3 = 8 bytes: 13 % 8 = 5 leaves 3,
    // which is below the minimum of four, so it becomes 11 and the packet is 24 bytes long.
    padding = static_cast<std::uint8_t>(8 - (5 + payload.size()) % 8);
    if (padding < 4) padding += 8;
  }
  // The length field doesn't count itself: in the example above it holds 1 + 8 + 11 = 20.
  return u32(static_cast<std::uint32_t>(1 + payload.size() + padding)) + std::string(1, static_cast<char>(padding)) +
         std::string(payload) + std::string(padding, '\0');
}

// rest must already be in wire form; strings in it need str() for their length prefix.
std::string message(std::uint8_t type, std::string_view rest = "") {
  return std::string(1, static_cast<char>(type)) + std::string(rest);
}

TEST(VersionLineTest, ScansLines) {
  using S = VersionLine::Status;
  // consumed counts the line ending while text leaves it out: "hello world\r\n" gives 11
  // characters of text and 13 consumed. An incomplete or too long line consumes nothing.
  struct Case {
    std::string input;
    S status;
    std::string text;
    std::size_t consumed;
  };
  // The last two rows pin the limit of 255 bytes including the line ending: 254 characters and a
  // newline still pass, one more character is too_long. A line without the "SSH-" prefix is
  // other_line, not an error, since a peer may send such lines before its identification.
  const std::vector<Case> cases = {
      {"SSH-2.0-OpenSSH_9.6\r\nrest", S::line, "SSH-2.0-OpenSSH_9.6", 21},
      {"SSH-2.0-x\n\x00\x00", S::line, "SSH-2.0-x", 10},
      {"SSH-\n", S::line, "SSH-", 5},
      {"hello world\r\nSSH-2.0-x\r\n", S::other_line, "hello world", 13},
      {"SSH-2.0-no-end-yet", S::incomplete, "", 0},
      {"", S::incomplete, "", 0},
      {std::string(254, 'a') + "\n", S::other_line, std::string(254, 'a'), 255},
      {std::string(255, 'a') + "\n", S::too_long, "", 0},
  };
  for (const auto& c : cases) {
    auto v = scan_version_line(c.input);
    EXPECT_EQ(v.status, c.status) << c.input;
    EXPECT_EQ(v.text, c.text) << c.input;
    EXPECT_EQ(v.consumed, c.consumed) << c.input;
  }
}

// 1.99 is how a server or client that also speaks protocol 1 announces protocol 2, so it passes.
// "SSH-2.0" fails for want of the hyphen that ends the version number.
TEST(VersionLineTest, AcceptsProtocolTwoOnly) {
  EXPECT_TRUE(supported_client_version("SSH-2.0-OpenSSH_9.2p1 Debian-2"));
  EXPECT_TRUE(supported_client_version("SSH-1.99-Old"));
  EXPECT_FALSE(supported_client_version("SSH-1.5-Old"));
  EXPECT_FALSE(supported_client_version("SSH-2.0"));
  // The explicit length of 11 keeps the NUL and the "b" after it; built from the literal alone,
  // the string would stop at "SSH-2.0-a".
  EXPECT_FALSE(supported_client_version(std::string("SSH-2.0-a\0b", 11)));
  // Control characters would reach the log and the plugin as they are.
  EXPECT_FALSE(supported_client_version("SSH-2.0-a\x1b[2Jb"));
  EXPECT_FALSE(supported_client_version("SSH-2.0-a\tb"));
  EXPECT_FALSE(supported_client_version("SSH-2.0-a\x7f"));
  EXPECT_TRUE(supported_client_version("SSH-2.0-PuTTY_Release_0.78 with a comment"));
}

// The rows are not the full cross product. Each one pins a single choice per category, and
// together they bring in each listed algorithm at least once.
TEST(HandshakeTest, EveryAlgorithmCombinationCarriesTraffic) {
  struct Case {
    std::string kex, host_key, cipher, mac;
  };
  const std::vector<Case> cases = {
      {"curve25519-sha256", "ssh-ed25519", "chacha20-poly1305@openssh.com", "hmac-sha2-256"},
      {"curve25519-sha256@libssh.org", "ecdsa-sha2-nistp256", "aes128-gcm@openssh.com", "hmac-sha2-256"},
      {"ecdh-sha2-nistp256", "rsa-sha2-512", "aes256-gcm@openssh.com", "hmac-sha2-256"},
      {"ecdh-sha2-nistp384", "rsa-sha2-256", "aes128-ctr", "hmac-sha2-256"},
      {"ecdh-sha2-nistp521", "ssh-ed25519", "aes192-ctr", "hmac-sha2-512-etm@openssh.com"},
      {"diffie-hellman-group14-sha256", "ssh-ed25519", "aes256-ctr", "hmac-sha2-256-etm@openssh.com"},
      {"diffie-hellman-group16-sha512", "ecdsa-sha2-nistp256", "aes128-ctr", "hmac-sha2-512"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kex + " " + c.host_key + " " + c.cipher + " " + c.mac);
    LoopbackServer server(config());
    TestClient client(server.client_fd());
    // Only the first entry is a key exchange method. The other two are markers that ask for
    // EXT_INFO and for strict mode, in which both sides restart their sequence numbers at 0 after
    // NEWKEYS.
    client.kexinit.kex = {c.kex, "ext-info-c", "kex-strict-c-v00@openssh.com"};
    // With one name per list, negotiation must pick it or fail; it can't fall back to something
    // else and leave the row untested.
    client.kexinit.host_key = {c.host_key};
    client.kexinit.cipher_c2s = client.kexinit.cipher_s2c = {c.cipher};
    client.kexinit.mac_c2s = client.kexinit.mac_s2c = {c.mac};
    ASSERT_TRUE(client.handshake()) << client.error;
    EXPECT_EQ(client.server_version, default_server_version());
    EXPECT_EQ(client.negotiated.kex, c.kex);
    EXPECT_EQ(client.negotiated.host_key, c.host_key);
    // The server's EXT_INFO is still unread here. authenticate() gets past it because it reads
    // with read_message(), which stores it and moves on.
    EXPECT_EQ(client.authenticate("alice", keys().user, "ssh-ed25519"), msg::kUserauthSuccess) << client.error;
    // A request that wants a reply: the server's answer crosses the new keys in the other direction.
    client.send(message(msg::kGlobalRequest, str("test@example.com") + std::string(1, '\1')));
    auto reply = client.read_message();
    ASSERT_TRUE(reply) << client.error;
    EXPECT_EQ(static_cast<std::uint8_t>((*reply)[0]), msg::kRequestFailure);
    // Has to come before finish(): the server keeps reading until the connection ends, so joining
    // its thread with our end still open would block.
    client.close();
    auto outcome = server.finish();
    EXPECT_TRUE(outcome.authenticated) << outcome.error;
    EXPECT_EQ(outcome.user, "alice");
    // Each side computed this hash by itself from what it sent and received, so equality shows
    // they agree on the whole first exchange.
    EXPECT_EQ(outcome.session_id, client.session_id);
    EXPECT_EQ(outcome.messages, std::vector<std::uint8_t>{msg::kGlobalRequest});
  }
}

// The client hashes a second encoding of its KEXINIT, not the bytes it sent, so the host signature
// verifies only if encode() gives the same result for the same object each time.
TEST(HandshakeTest, LinesBeforeTheIdentificationAndKexinitInTheSameWrite) {
  LoopbackServer server(config());
  TestClient client(server.client_fd());
  // Everything in one segment: nothing read past the identification line may be lost.
  client.write_raw("a banner line\r\nanother\n" + client.version + "\r\n" + client.seal(client.kexinit.encode()));
  // exchange_versions() would send the identification line again, so just its reading half is
  // used.
  ASSERT_TRUE(client.read_server_version());
  auto theirs = client.read_packet();
  ASSERT_TRUE(theirs);
  // Our KEXINIT already went out; finish the exchange by hand.
  ASSERT_TRUE(client.run_kex(client.kexinit.encode(), *theirs)) << client.error;
  EXPECT_EQ(client.authenticate("bob", keys().user, "ssh-ed25519"), msg::kUserauthSuccess) << client.error;
  client.close();
  auto outcome = server.finish();
  EXPECT_TRUE(outcome.authenticated) << outcome.error;
  EXPECT_EQ(outcome.client_version, client.version);
}

// Both runs leave out the strict mode marker, so "ext-info-c" is the one difference between them.
TEST(HandshakeTest, ExtInfoFollowsTheFirstNewkeysOnlyWhenAsked) {
  for (bool ask : {true, false}) {
    SCOPED_TRACE(ask ? "ext-info-c" : "no ext-info-c");
    LoopbackServer server(config());
    TestClient client(server.client_fd());
    client.kexinit.kex = {"curve25519-sha256"};
    if (ask) client.kexinit.kex.push_back("ext-info-c");
    ASSERT_TRUE(client.handshake()) << client.error;
    if (ask) {
      // Must be read_packet(): read_message() would swallow the EXT_INFO this test is about.
      auto first = client.read_packet();
      ASSERT_TRUE(first);
      wire::Reader r(*first);
      EXPECT_EQ(r.byte(), msg::kExtInfo);
      // The number of extensions that follow, each a name and a value.
      EXPECT_EQ(r.uint32(), 1u);
      EXPECT_EQ(r.string(), "server-sig-algs");
      EXPECT_EQ(r.string(),
                "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,rsa-sha2-512,rsa-sha2-256");
    } else {
      // Without it the server stays silent until asked for a service.
      client.send(message(msg::kServiceRequest, str("ssh-userauth")));
      // Read raw for the same reason: an unrequested EXT_INFO would show up here as the wrong
      // message number instead of being skipped.
      auto accept = client.read_packet();
      ASSERT_TRUE(accept);
      EXPECT_EQ(static_cast<std::uint8_t>((*accept)[0]), msg::kServiceAccept);
    }
  }
}

// Separates what the server offers from what gets chosen. The RSA key comes first and yields two
// signature names, yet the Ed25519 key is used, because the client's order decides and its default
// list starts with "ssh-ed25519".
TEST(HandshakeTest, HostKeysAreOfferedInConfiguredOrder) {
  ServerConfig c = config();
  c.host_keys = {keys().rsa, keys().ed25519};
  LoopbackServer server(c);
  TestClient client(server.client_fd());
  ASSERT_TRUE(client.handshake()) << client.error;
  auto k = KexInit::parse(client.server_kexinit);
  ASSERT_TRUE(k);
  EXPECT_EQ(k->host_key, (std::vector<std::string>{"rsa-sha2-512", "rsa-sha2-256", "ssh-ed25519"}));
  EXPECT_EQ(k->kex.back(), "kex-strict-s-v00@openssh.com");
  EXPECT_EQ(client.host_key, keys().ed25519.public_key()) << "the client's first choice it shares with us";
}

// When the two sides' first choices differ, the server must drop exactly one packet after the
// KEXINIT. If it kept the guess, it would take that text for our public value; if it dropped two,
// the real init sent by run_kex() would be lost and the exchange would stall.
TEST(HandshakeTest, WrongGuessIsIgnored) {
  LoopbackServer server(config());
  TestClient client(server.client_fd());
  client.kexinit.kex = {"ecdh-sha2-nistp256", "curve25519-sha256"};  // our first choice differs
  client.kexinit.first_kex_follows = true;
  ASSERT_TRUE(client.exchange_versions());
  // Kept because run_kex() needs our KEXINIT again for the exchange hash.
  const std::string ours = client.kexinit.encode();
  client.send(ours);
  client.send(message(msg::kKexEcdhInit, str("a guess for another method")));
  auto theirs = client.read_packet();
  ASSERT_TRUE(theirs);
  ASSERT_TRUE(client.run_kex(ours, *theirs)) << client.error;
  EXPECT_EQ(client.authenticate("dave", keys().user, "ssh-ed25519"), msg::kUserauthSuccess) << client.error;
}

TEST(HandshakeTest, IgnoreBeforeKexinitIsFineWithoutStrictMode) {
  LoopbackServer server(config());
  TestClient client(server.client_fd());
  // Replacing the default list removes the strict mode marker. With it in place the same IGNORE is
  // a protocol error, as the table of disconnect cases below checks.
  client.kexinit.kex = {"curve25519-sha256"};
  ASSERT_TRUE(client.exchange_versions());
  client.send(message(msg::kIgnore, str("padding")));
  // DEBUG carries a display flag, the text and a language tag, hence the empty last string.
  client.send(message(msg::kDebug, std::string(1, '\0') + str("hi") + str("")));
  ASSERT_TRUE(client.kex()) << client.error;
  EXPECT_EQ(client.authenticate("erin", keys().user, "ssh-ed25519"), msg::kUserauthSuccess) << client.error;
}

TEST(HandshakeTest, UnknownTransportMessageGetsUnimplemented) {
  LoopbackServer server(config());
  TestClient client(server.client_fd());
  ASSERT_TRUE(client.handshake()) << client.error;
  // Taken before sending, since seal() advances the counter. UNIMPLEMENTED names the packet it
  // rejects by this number, which is 0 here: strict mode has just reset the count.
  const std::uint32_t seq = client.send_seq;
  client.send(message(8, "whatever"));
  auto reply = client.read_message();
  ASSERT_TRUE(reply) << client.error;
  wire::Reader r(*reply);
  EXPECT_EQ(r.byte(), msg::kUnimplemented);
  EXPECT_EQ(r.uint32(), seq);
  // The connection goes on.
  EXPECT_EQ(client.authenticate("frank", keys().user, "ssh-ed25519"), msg::kUserauthSuccess) << client.error;
}

// Each case drives the server into a fault and expects a DISCONNECT with the given reason.
TEST(TransportFaultTest, DisconnectsWithTheRightReason) {
  struct Case {
    std::string name;
    // Runs on a client that has not yet sent or read anything. It must leave the server's
    // identification line consumed, because read_disconnect() then expects packets.
    std::function<void(TestClient&)> act;
    std::uint32_t reason;
  };
  // A failed ASSERT in here returns from this lambda only, so the loop below has to look for fatal
  // failures itself.
  auto after_kex = [](std::function<void(TestClient&)> then) {
    return [then](TestClient& c) {
      ASSERT_TRUE(c.handshake()) << c.error;
      then(c);
    };
  };
  // write_raw() bypasses the client's sealer and send_seq, so the bytes must already be a packet
  // in the clear.
  auto versions_then_raw = [](std::string raw) {
    return [raw](TestClient& c) {
      ASSERT_TRUE(c.exchange_versions());
      c.write_raw(raw);
    };
  };
  const std::vector<Case> cases = {
      {"protocol 1 client",
       [](TestClient& c) {
         c.version = "SSH-1.5-Old";
         c.exchange_versions();
       },
       disconnect::kProtocolVersionNotSupported},
      {"identification line too long",
       [](TestClient& c) {
         // No newline follows, so the server has to give up on length alone, past 255 bytes,
         // instead of waiting for the end of the line.
         c.write_raw(std::string(300, 'x'));
         c.read_server_version();
       },
       disconnect::kProtocolError},
      {"huge packet length", versions_then_raw(u32(0x7fffffff) + std::string(12, '\0')), disconnect::kProtocolError},
      {"padding shorter than four bytes", versions_then_raw(plain_packet(message(msg::kIgnore, str("abc")), 2)),
       disconnect::kProtocolError},
      {"service request before key exchange",
       versions_then_raw(plain_packet(message(msg::kServiceRequest, str("ssh-userauth")))),
       disconnect::kProtocolError},
      {"no common key exchange algorithm",
       [](TestClient& c) {
         c.kexinit.kex = {"diffie-hellman-group1-sha1"};
         c.exchange_versions();
         c.send(c.kexinit.encode());
       },
       disconnect::kKeyExchangeFailed},
      {"malformed KEXINIT", versions_then_raw(plain_packet(message(msg::kKexInit, "short"))),
       disconnect::kProtocolError},
      {"second KEXINIT during key exchange",
       [](TestClient& c) {
         c.exchange_versions();
         c.send(c.kexinit.encode());
         c.send(c.kexinit.encode());
       },
       disconnect::kProtocolError},
      {"NEWKEYS before the key exchange init",
       [](TestClient& c) {
         c.exchange_versions();
         c.send(c.kexinit.encode());
         c.send(message(msg::kNewKeys));
       },
       disconnect::kProtocolError},
      {"service request during key exchange",
       [](TestClient& c) {
         // Without the strict mode marker, so the refusal must come from the ordinary rule about
         // which messages may appear during a key exchange.
         c.kexinit.kex = {"curve25519-sha256"};
         c.exchange_versions();
         c.send(c.kexinit.encode());
         c.send(message(msg::kServiceRequest, str("ssh-userauth")));
       },
       disconnect::kProtocolError},
      {"all-zero curve25519 value",
       [](TestClient& c) {
         // 32 bytes is the right size for an X25519 public value, so it is the value that gets
         // refused, and the reason is a failed key exchange, not a protocol error.
         c.exchange_versions();
         c.send(c.kexinit.encode());
         c.send(message(msg::kKexEcdhInit, str(std::string(32, '\0'))));
       },
       disconnect::kKeyExchangeFailed},
      {"strict mode: IGNORE before KEXINIT",
       [](TestClient& c) {
         // The IGNORE alone breaks no rule. Strict mode is announced in the KEXINIT, so the server
         // can object only once that arrives and shows that it was not our first packet.
         c.exchange_versions();
         c.send(message(msg::kIgnore, str("")));
         c.send(c.kexinit.encode());
       },
       disconnect::kProtocolError},
      {"strict mode: IGNORE during key exchange",
       [](TestClient& c) {
         c.exchange_versions();
         c.send(c.kexinit.encode());
         c.send(message(msg::kIgnore, str("")));
       },
       disconnect::kProtocolError},
      {"corrupted packet after key exchange",
       after_kex([](TestClient& c) {
         std::string p = c.seal(message(msg::kServiceRequest, str("ssh-userauth")));
         // The default cipher is AES-GCM, whose authentication tag ends the packet. Flipping one
         // bit there leaves the length intact, so the server reads the whole packet and then fails
         // to authenticate it.
         p.back() ^= 1;
         c.write_raw(p);
       }),
       disconnect::kMacError},
      {"key exchange message outside a key exchange",
       after_kex([](TestClient& c) { c.send(message(msg::kKexEcdhInit, str(std::string(32, '\x09')))); }),
       disconnect::kProtocolError},
      {"NEWKEYS outside a key exchange", after_kex([](TestClient& c) { c.send(message(msg::kNewKeys)); }),
       disconnect::kProtocolError},
      {"userauth before the service request",
       after_kex([](TestClient& c) { c.send(message(msg::kUserauthRequest, str("u") + str("ssh-connection") + str("none"))); }),
       disconnect::kProtocolError},
      {"unknown service", after_kex([](TestClient& c) { c.send(message(msg::kServiceRequest, str("ssh-connection"))); }),
       disconnect::kServiceNotAvailable},
      // Before authentication a client gets one key exchange and a bounded number of do-nothing messages.
      {"second KEXINIT before authentication", after_kex([](TestClient& c) { c.send(c.kexinit.encode()); }),
       disconnect::kProtocolError},
      {"IGNOREs without end before authentication",
       after_kex([](TestClient& c) {
         // The <= sends one message more than the limit allows.
         for (int i = 0; i <= kMaxPreAuthNoise; ++i) c.send(message(msg::kIgnore, str("")));
       }),
       disconnect::kProtocolError},
      {"unknown messages without end before authentication",
       after_kex([](TestClient& c) {
         // The server may answer some of these with UNIMPLEMENTED before it gives up;
         // read_disconnect() reads past such replies.
         for (int i = 0; i <= kMaxPreAuthNoise; ++i) c.send(message(8, "x"));
       }),
       disconnect::kProtocolError},
      {"control characters in the identification line",
       [](TestClient& c) {
         c.version = "SSH-2.0-x\x1b]0;owned\x07";
         c.exchange_versions();
       },
       disconnect::kProtocolVersionNotSupported},
      {"strict mode: a wrong guess that is not a key exchange message",
       [](TestClient& c) {
         // The counterpart of WrongGuessIsIgnored: the same differing first choice and the same
         // flag, but the packet in the guess's place is a service request, and strict mode does
         // not let that be dropped quietly.
         c.kexinit.kex = {"ecdh-sha2-nistp256", "curve25519-sha256", std::string(kStrictKexClient)};
         c.kexinit.first_kex_follows = true;
         c.exchange_versions();
         c.send(c.kexinit.encode());
         c.send(message(msg::kServiceRequest, str("ssh-userauth")));
       },
       disconnect::kProtocolError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server(config());
    TestClient client(server.client_fd());
    c.act(client);
    // Without this check a failed handshake inside act would go on to wait for a DISCONNECT that
    // may never come.
    if (::testing::Test::HasFatalFailure()) return;
    // Earlier packets such as the server's KEXINIT or EXT_INFO are skipped, under whichever keys
    // the client holds by then.
    EXPECT_EQ(client.read_disconnect(), c.reason) << client.error;
    // A receive timeout returns false, so this demands that the server itself closes after its
    // DISCONNECT. That also lets finish() return while our end is still open.
    EXPECT_TRUE(client.read_until_closed());
    auto outcome = server.finish();
    EXPECT_FALSE(outcome.authenticated);
    EXPECT_FALSE(outcome.error.empty());
  }
}

TEST(TransportEndTest, PeerDisconnectAndEofEndTheHandshake) {
  for (bool polite : {true, false}) {
    LoopbackServer server(config());
    TestClient client(server.client_fd());
    ASSERT_TRUE(client.handshake()) << client.error;
    // Read what the server sent, so closing our end is a clean end of stream rather than a reset.
    ASSERT_TRUE(client.read_packet());
    // The two ways out must be distinguishable in the server's error: a DISCONNECT passes on the
    // peer's own text, a bare close is reported as such.
    if (polite) {
      client.send(message(msg::kDisconnect, u32(disconnect::kByApplication) + str("bye") + str("")));
    }
    client.close();
    auto outcome = server.finish();
    EXPECT_FALSE(outcome.authenticated);
    EXPECT_NE(outcome.error.find(polite ? "bye" : "closed"), std::string::npos) << outcome.error;
  }
}

TEST(RekeyTest, ClientInitiatedRekeyKeepsTheConnectionButNotASecondAtOnce) {
  LoopbackServer server(config());
  TestClient client(server.client_fd());
  ASSERT_TRUE(client.handshake()) << client.error;
  ASSERT_EQ(client.authenticate("gina", keys().user, "ssh-ed25519"), msg::kUserauthSuccess) << client.error;
  // run_kex() sets the client's id once and feeds it into each later key derivation. The reply
  // that decrypts after the rekey therefore shows that the server kept the first id as well.
  const std::string session = client.session_id;
  // kex() requires the very next packet to be the server's KEXINIT. That holds because
  // authenticate() has already read past the EXT_INFO.
  ASSERT_TRUE(client.kex()) << client.error;
  client.send(message(msg::kGlobalRequest, str("ping") + std::string(1, '\1')));
  auto reply = client.read_message();
  ASSERT_TRUE(reply) << client.error;
  EXPECT_EQ(static_cast<std::uint8_t>((*reply)[0]), msg::kRequestFailure);
  EXPECT_EQ(client.session_id, session) << "the session id is the first exchange's hash for good";
  // Each exchange costs the server a key agreement and a signature: another one within
  // kClientRekeyInterval (and well before kClientRekeyBytes) is a protocol error.
  client.send(client.kexinit.encode());
  EXPECT_EQ(client.read_disconnect(), disconnect::kProtocolError) << client.error;
  auto outcome = server.finish();
  EXPECT_TRUE(outcome.authenticated);
  // The login exchange and the one rekey; the refused KEXINIT is not counted.
  EXPECT_EQ(outcome.kex_count, 2u);
  EXPECT_EQ(outcome.messages.size(), 1u);
}

TEST(RekeyTest, ServerRekeysAfterItsLimitsAndRepliesWaitForNewkeys) {
  struct Case {
    std::string name;
    std::uint64_t bytes;
    std::chrono::steady_clock::duration interval;
    bool strict;
  };
  // Each row leaves one limit in force. One byte is crossed by whatever is sent, and a zero
  // interval has always elapsed, while an hour or 1 GiB is out of reach for this test.
  const std::vector<Case> cases = {
      {"byte limit, strict", 1, std::chrono::hours(1), true},
      {"byte limit, not strict", 1, std::chrono::hours(1), false},
      {"time limit", std::uint64_t{1} << 30, std::chrono::seconds(0), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerConfig cfg = config();
    cfg.rekey_bytes = c.bytes;
    cfg.rekey_interval = c.interval;
    LoopbackServer server(cfg);
    TestClient client(server.client_fd());
    // Without strict mode the sequence numbers run on across each NEWKEYS instead of restarting,
    // so this row checks the other way of counting over several exchanges.
    if (!c.strict) client.kexinit.kex = {"curve25519-sha256"};
    ASSERT_TRUE(client.handshake()) << client.error;
    // read_message() answers the server's KEXINITs and fails if anything but kex messages arrive between
    // a KEXINIT and NEWKEYS: the replies sent meanwhile must have waited.
    ASSERT_EQ(client.authenticate("hank", keys().user, "ssh-ed25519"), msg::kUserauthSuccess) << client.error;
    for (int i = 0; i < 5; ++i) {
      client.send(message(msg::kGlobalRequest, str("ping") + std::string(1, '\1')));
      auto reply = client.read_message();
      ASSERT_TRUE(reply) << client.error;
      EXPECT_EQ(static_cast<std::uint8_t>((*reply)[0]), msg::kRequestFailure);
    }
    // A new exchange starts at the first packet after the previous one once the limit is crossed again.
    EXPECT_GE(client.kex_done, 3);
    client.close();
    auto outcome = server.finish();
    EXPECT_TRUE(outcome.authenticated) << outcome.error;
    EXPECT_EQ(outcome.messages.size(), 5u);
    // Both sides finished the same number of exchanges. The count itself is not fixed, hence the
    // lower bound above and the comparison here.
    EXPECT_EQ(outcome.kex_count, static_cast<std::uint64_t>(client.kex_done));
  }
}

TEST(RekeyTest, BulkSendsDuringOurRekeyWaitAndKeepTheirOrder) {
  // The server's application sends large packets back to back; the first crosses the byte limit, so the
  // rest run into our own key exchange: some are queued, the others wait for NEWKEYS. All must arrive,
  // whole (each given in four pieces), in order, and none between our KEXINIT and NEWKEYS (the client
  // checks that).
  constexpr int kPackets = 12;
  ServerConfig cfg = config();
  // Set to the minimum so that the application's first packet is already enough to start an
  // exchange.
  cfg.rekey_bytes = 1;
  auto app = [](Connection& c) -> asio::awaitable<void> {
    // The packets hold views, not copies, of body and head. Both live in the coroutine frame until
    // the awaited send() is done, so they must not be made temporaries or handed to a send that
    // isn't awaited.
    const std::string body(10000, 'd');
    const std::string_view more[] = {body, body};
    for (int i = 0; i < kPackets; ++i) {
      // The flag is 0, so no reply is wanted, and the index after it is what lets the client check
      // the order.
      const std::string head = message(msg::kGlobalRequest, str("bulk@test") + std::string(1, '\0') + u32(i));
      // Four pieces: head, body and the two views in more, which makes 3 x 10000 = 30000 bytes
      // after the header fields.
      const OutPacket p{head, body, more};
      if (!co_await c.send(std::span<const OutPacket>(&p, 1))) co_return;
    }
  };
  LoopbackServer server(cfg, app);
  TestClient client(server.client_fd());
  ASSERT_TRUE(client.handshake()) << client.error;
  ASSERT_EQ(client.authenticate("ivan", keys().user, "ssh-ed25519"), msg::kUserauthSuccess) << client.error;
  for (int i = 0; i < kPackets; ++i) {
    // Reading is also what keeps the server going: read_message() answers its KEXINIT, and the
    // waiting packets are released only after that exchange.
    auto m = client.read_message();
    ASSERT_TRUE(m) << i << ": " << client.error;
    wire::Reader r(*m);
    EXPECT_EQ(r.byte(), msg::kGlobalRequest);
    EXPECT_EQ(r.string(), "bulk@test");
    // Read just to step over the flag to the index.
    r.boolean();
    EXPECT_EQ(r.uint32(), static_cast<std::uint32_t>(i));
    EXPECT_EQ(r.remaining(), 30000u);
    EXPECT_EQ(m->substr(m->size() - 30000), std::string(30000, 'd'));
  }
  // The login exchange plus at least one started by the server; otherwise the packets never met a
  // rekey and the test proved nothing.
  EXPECT_GE(client.kex_done, 2);
  client.close();
  auto outcome = server.finish();
  EXPECT_TRUE(outcome.authenticated) << outcome.error;
}

}  // namespace
}  // namespace ssh

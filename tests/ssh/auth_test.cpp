/*
 * Checks how a server decides on SSH user authentication requests. Small builders assemble raw
 * request bytes, with or without a signature, and the tests feed them to the parser or to an
 * Authenticator's handle(), then compare the returned step, reply bytes and failure count. The
 * last two tests send requests through a real handshake between a loopback server and a test
 * client. The tests share one lazily made set of keys, and signing must use the same session id
 * that the fixture puts in its metadata.
 */
#include "ssh/auth.h"

#include "ssh/test_client.h"

#include <gtest/gtest.h>
#include <openssl/rsa.h>

#include <set>
#include <string>
#include <vector>

namespace ssh {
namespace {

using testing::str;
using testing::u32;
using Outcome = Authenticator::Step::Outcome;

// Used twice: pk_signed signs over it and Fixture hands it to the Authenticator. If the two
// differed, the signed cases that expect success would stop verifying.
const std::string kSession = "0123456789abcdef0123456789abcdef";

// An RSA key whose public exponent is 2^32 + 15: valid, but each signature check costs many usual ones.
PrivateKey rsa_with_large_exponent() {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  BIGNUM* e = BN_new();
  BN_set_word(e, (1UL << 32) + 15);
  EVP_PKEY* pkey = nullptr;
  EVP_PKEY_keygen_init(ctx);
  EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, 1024);
  // A set1 call leaves ownership of e with the caller, which is why e is still freed below.
  EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx, e);
  // pkey must be null on entry so that the call allocates a new key, which is freed below.
  EVP_PKEY_generate(ctx, &pkey);
  BIO* bio = BIO_new(BIO_s_mem());
  // No cipher and no passphrase are given, so the PEM text is unencrypted and can be parsed
  // without a password.
  PEM_write_bio_PrivateKey(bio, pkey, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  // data points into the BIO's own buffer, so the bytes have to be copied out before BIO_free.
  std::string pem(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  EVP_PKEY_free(pkey);
  BN_free(e);
  EVP_PKEY_CTX_free(ctx);
  return PrivateKey::parse(pem).value();
}

// One key for each kind the tests sign or query with. stranger is an ordinary Ed25519 key that the
// callbacks refuse, so a refusal of it comes from the callback's answer and not from the key's
// type.
struct UserKeys {
  PrivateKey rsa_large_exponent = rsa_with_large_exponent();
  PrivateKey ed25519 = testing::make_key("ED25519");
  PrivateKey rsa = testing::make_key("RSA");
  PrivateKey p256 = testing::make_key("EC", "P-256");
  PrivateKey p384 = testing::make_key("EC", "P-384");
  PrivateKey p521 = testing::make_key("EC", "P-521");
  PrivateKey stranger = testing::make_key("ED25519");
};
const UserKeys& user_keys() {
  // Made once, on first use, and then shared. Callbacks recognise keys by comparing public keys,
  // so generating a new set per call would make those comparisons fail.
  static const UserKeys k;
  return k;
}

// Writes the message type byte, then user, service and method through str(). rest is appended as
// it is, without a length of its own, so callers encode the method's fields themselves.
std::string request(std::string_view user, std::string_view service, std::string_view method,
                    std::string_view rest = "") {
  return std::string(1, static_cast<char>(msg::kUserauthRequest)) + str(user) + str(service) + str(method) +
         std::string(rest);
}

std::string pk_query(std::string_view algorithm, std::string_view blob, std::string_view user = "alice") {
  // The zero byte says that no signature follows. It is built with a count because a plain "\0"
  // literal would turn into an empty string.
  return request(user, "ssh-connection", "publickey", std::string(1, '\0') + str(algorithm) + str(blob));
}

// Builds a request with a valid signature over kSession and the request's own fields. sign_as
// changes the algorithm used for signing while the request, and the data being signed, still name
// algorithm; left empty, the two agree.
std::string pk_signed(const PrivateKey& key, std::string_view algorithm, std::string_view user = "alice",
                      std::string_view sign_as = "") {
  UserauthRequest req;
  req.user = user;
  req.service = "ssh-connection";
  req.method = "publickey";
  req.has_signature = true;
  req.algorithm = algorithm;
  req.key_blob = key.public_key().blob();
  auto sig = key.sign(sign_as.empty() ? algorithm : sign_as, userauth_signed_data(kSession, req)).value();
  return request(user, "ssh-connection", "publickey",
                 std::string(1, '\1') + str(algorithm) + str(key.public_key().blob()) + str(sig));
}

// Accepts every key except the stranger's, counting calls.
struct Fixture {
  int calls = 0;
  // The lambda captures this, so a Fixture must stay where it was built: in a copy, the callback
  // would still count into the original object.
  Authenticator auth{[this](const ConnMetadata& md, const PublicKey& key) -> base::Result<Permissions> {
                       ++calls;
                       EXPECT_EQ(md.session_id, kSession);
                       EXPECT_EQ(md.client_version, "SSH-2.0-client");
                       if (key == user_keys().stranger.public_key()) return base::Error("public key is not authorized");
                       // Both values come from the arguments, so a test can tell which user and
                       // key the permissions were granted for. The tests expect md.user to be the
                       // name from the request.
                       return Permissions{{{"user", md.user}, {"fingerprint", key.fingerprint()}}};
                     },
                     kDefaultMaxAuthTries,
                     ConnMetadata{"", "SSH-2.0-client", "SSH-2.0-server", kSession, "1.2.3.4:5", "5.6.7.8:22"}};
};

TEST(UserauthParseTest, ParsesPublicKeyRequests) {
  const std::string query = pk_query("ssh-ed25519", "BLOB");
  auto q = parse_userauth_request(query);
  ASSERT_TRUE(q) << q.error().message();
  EXPECT_EQ(q->user, "alice");
  EXPECT_EQ(q->service, "ssh-connection");
  EXPECT_EQ(q->method, "publickey");
  EXPECT_FALSE(q->has_signature);
  EXPECT_EQ(q->algorithm, "ssh-ed25519");
  // "BLOB" is no valid key, yet it comes back unchanged: parsing only splits the fields, and
  // judging the key is left to a later step.
  EXPECT_EQ(q->key_blob, "BLOB");

  const std::string signed_request =
      request("bob", "ssh-connection", "publickey", std::string(1, '\1') + str("alg") + str("blob") + str("sig"));
  auto s = parse_userauth_request(signed_request);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->has_signature);
  EXPECT_EQ(s->signature, "sig");

  // Other methods' fields are not parsed at all.
  const std::string password = request("bob", "ssh-connection", "password", "\x01garbage");
  auto pw = parse_userauth_request(password);
  ASSERT_TRUE(pw);
  EXPECT_EQ(pw->method, "password");
}

TEST(UserauthParseTest, SignedDataFollowsTheDefinition) {
  UserauthRequest req;
  req.user = "u";
  req.service = "ssh-connection";
  req.algorithm = "rsa-sha2-256";
  req.key_blob = "K";
  // The method and the signature flag were not set on req, yet "publickey" and the byte 1 are
  // expected in the output. The session id carries a length like the other strings, and 0x32 is
  // 50, the type of a userauth request.
  EXPECT_EQ(userauth_signed_data("SID", req), str("SID") + std::string(1, '\x32') + str("u") + str("ssh-connection") +
                                                  str("publickey") + std::string(1, '\1') + str("rsa-sha2-256") +
                                                  str("K"));
}

TEST(AuthenticatorTest, AnswersEachKindOfRequest) {
  const auto& k = user_keys();
  struct Case {
    std::string name;
    std::string payload;
    Outcome outcome;
    std::uint8_t reply_type;  // for replies
  };
  const std::string sk_blob = str("sk-ssh-ed25519@openssh.com") + str(std::string(32, 'k')) + str("ssh:");
  const std::string cert_blob = str("ssh-ed25519-cert-v01@openssh.com") + str("nonce") + str(std::string(32, 'k'));
  // For "signature for another user" the request is signed for alice and then patched. The name
  // starts at offset 5, after one type byte and four length bytes, and "mallo" has five letters as
  // well, so the message still parses and just the signature no longer fits. "signature blob of
  // another algorithm" announces rsa-sha2-512 but carries a signature made with rsa-sha2-256.
  const std::vector<Case> cases = {
      {"none", request("alice", "ssh-connection", "none"), Outcome::reply, msg::kUserauthFailure},
      {"password", request("alice", "ssh-connection", "password", std::string(1, '\0') + str("pw")),
       Outcome::reply, msg::kUserauthFailure},
      {"keyboard-interactive", request("alice", "ssh-connection", "keyboard-interactive", str("") + str("")),
       Outcome::reply, msg::kUserauthFailure},
      {"query for an accepted key", pk_query("ssh-ed25519", k.ed25519.public_key().blob()), Outcome::reply,
       msg::kUserauthPkOk},
      {"query for a refused key", pk_query("ssh-ed25519", k.stranger.public_key().blob()), Outcome::reply,
       msg::kUserauthFailure},
      {"signed ed25519", pk_signed(k.ed25519, "ssh-ed25519"), Outcome::success, msg::kUserauthSuccess},
      {"signed rsa-sha2-256", pk_signed(k.rsa, "rsa-sha2-256"), Outcome::success, msg::kUserauthSuccess},
      {"signed rsa-sha2-512", pk_signed(k.rsa, "rsa-sha2-512"), Outcome::success, msg::kUserauthSuccess},
      {"signed ecdsa p256", pk_signed(k.p256, "ecdsa-sha2-nistp256"), Outcome::success, msg::kUserauthSuccess},
      {"signed ecdsa p384", pk_signed(k.p384, "ecdsa-sha2-nistp384"), Outcome::success, msg::kUserauthSuccess},
      {"signed ecdsa p521", pk_signed(k.p521, "ecdsa-sha2-nistp521"), Outcome::success, msg::kUserauthSuccess},
      {"signed by a refused key", pk_signed(k.stranger, "ssh-ed25519"), Outcome::reply, msg::kUserauthFailure},
      {"query for an RSA key with a large exponent", pk_query("rsa-sha2-256", k.rsa_large_exponent.public_key().blob()),
       Outcome::reply, msg::kUserauthFailure},
      {"signed by an RSA key with a large exponent", pk_signed(k.rsa_large_exponent, "rsa-sha2-256"), Outcome::reply,
       msg::kUserauthFailure},
      {"signature for another user", pk_signed(k.ed25519, "ssh-ed25519", "alice").replace(5, 5, "mallo"),
       Outcome::reply, msg::kUserauthFailure},
      {"signature blob of another algorithm", pk_signed(k.rsa, "rsa-sha2-512", "alice", "rsa-sha2-256"),
       Outcome::reply, msg::kUserauthFailure},
      {"SHA-1 ssh-rsa", pk_query("ssh-rsa", k.rsa.public_key().blob()), Outcome::reply, msg::kUserauthFailure},
      {"algorithm of another key type", pk_query("ssh-ed25519", k.p256.public_key().blob()), Outcome::reply,
       msg::kUserauthFailure},
      {"security key", pk_query("sk-ssh-ed25519@openssh.com", sk_blob), Outcome::reply, msg::kUserauthFailure},
      {"certificate", pk_query("ssh-ed25519-cert-v01@openssh.com", cert_blob), Outcome::reply,
       msg::kUserauthFailure},
      {"garbage key blob", pk_query("ssh-ed25519", "not a key"), Outcome::reply, msg::kUserauthFailure},
  };
  for (const auto& c : cases) {
    // A new Authenticator per case keeps cached answers and failure counts apart; the check for
    // exactly one failure depends on that.
    Fixture f;
    auto step = f.auth.handle(c.payload);
    EXPECT_EQ(step.outcome, c.outcome) << c.name << ": " << step.disconnect_text;
    if (c.outcome != Outcome::disconnect) {
      ASSERT_FALSE(step.reply.empty()) << c.name;
      EXPECT_EQ(static_cast<std::uint8_t>(step.reply[0]), c.reply_type) << c.name;
    }
    if (c.reply_type == msg::kUserauthFailure) {
      // The whole failure message: type 0x33 (51), the list of methods that can continue, and a
      // zero byte for no partial success. Comparing it in full shows that the refusals look alike
      // to the client, whatever their cause.
      EXPECT_EQ(step.reply, std::string(1, '\x33') + str("publickey") + std::string(1, '\0')) << c.name;
      // The "none" request costs a try too, although it offers no credentials.
      EXPECT_EQ(f.auth.failures(), 1) << c.name;
    }
  }
}

TEST(AuthenticatorTest, DisconnectReasons) {
  struct Case {
    std::string name;
    std::string payload;
    std::uint32_t reason;
  };
  // The cuts are counted in bytes. For alice the type byte and user take 1 + 9 = 10, so a cut at
  // 12 leaves two of the four length bytes of the service. With service (18) and method (13) the
  // total is 41, so a cut at 40 drops the last letter of the method name.
  const std::vector<Case> cases = {
      {"wrong service", request("alice", "ssh-userauth", "none"), disconnect::kServiceNotAvailable},
      {"empty", "", disconnect::kProtocolError},
      {"wrong message", std::string(1, '\x05') + str("x"), disconnect::kProtocolError},
      {"truncated", request("alice", "ssh-connection", "none").substr(0, 12), disconnect::kProtocolError},
      {"publickey without its fields", request("alice", "ssh-connection", "publickey"), disconnect::kProtocolError},
      {"signature flag without signature", request("a", "ssh-connection", "publickey", "\x01" + str("a") + str("b")),
       disconnect::kProtocolError},
      {"truncated publickey", pk_query("ssh-ed25519", "B").substr(0, 40), disconnect::kProtocolError},
      {"trailing bytes after publickey", pk_query("ssh-ed25519", "B") + "x", disconnect::kProtocolError},
      {"user name too long", request(std::string(2000, 'u'), "ssh-connection", "none"), disconnect::kIllegalUserName},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto step = f.auth.handle(c.payload);
    EXPECT_EQ(step.outcome, Outcome::disconnect) << c.name;
    // Malformed or unserviceable requests end the connection at once, unlike refused credentials,
    // which get a failure reply and leave the client further tries.
    EXPECT_EQ(step.disconnect_reason, c.reason) << c.name;
  }
}

TEST(AuthenticatorTest, PkOkEchoesTheRequest) {
  Fixture f;
  const std::string blob = user_keys().rsa.public_key().blob();
  auto step = f.auth.handle(pk_query("rsa-sha2-512", blob));
  // An RSA key blob names its type as ssh-rsa, so the rsa-sha2-512 in the reply has to come from
  // the request. 0x3c is 60, the type of the message that accepts a query.
  EXPECT_EQ(step.reply, std::string(1, '\x3c') + str("rsa-sha2-512") + str(blob));
  EXPECT_EQ(f.auth.failures(), 0);
}

TEST(AuthenticatorTest, CallbackRunsOncePerUserAndKey) {
  Fixture f;
  const auto& k = user_keys().ed25519;
  f.auth.handle(pk_query("ssh-ed25519", k.public_key().blob()));
  f.auth.handle(pk_query("ssh-ed25519", user_keys().stranger.public_key().blob()));
  f.auth.handle(pk_query("ssh-ed25519", user_keys().stranger.public_key().blob()));
  // Three queries but two calls: the second query for the stranger is answered from the cache, so
  // refusals are remembered as well as acceptances.
  EXPECT_EQ(f.calls, 2);
  auto step = f.auth.handle(pk_signed(k, "ssh-ed25519"));
  // The accessors below are read once a request has succeeded, so the test stops here if it did
  // not.
  ASSERT_EQ(step.outcome, Outcome::success);
  EXPECT_EQ(f.calls, 2) << "the query's answer is reused for the signed request";
  EXPECT_EQ(f.auth.user(), "alice");
  EXPECT_EQ(f.auth.key(), k.public_key());
  EXPECT_EQ(f.auth.permissions().extensions.at("fingerprint"), k.public_key().fingerprint());
  EXPECT_EQ(f.auth.permissions().extensions.at("user"), "alice");

  // Another user name is another question.
  Fixture g;
  g.auth.handle(pk_query("ssh-ed25519", k.public_key().blob(), "alice"));
  // Signed for bob, so the signature itself is good. What is tested is that alice's cached answer
  // is not used: the callback runs a second time and the permissions name bob.
  auto other = g.auth.handle(pk_signed(k, "ssh-ed25519", "bob"));
  EXPECT_EQ(other.outcome, Outcome::success);
  EXPECT_EQ(g.calls, 2);
  EXPECT_EQ(g.auth.permissions().extensions.at("user"), "bob");
}

TEST(AuthenticatorTest, SixtyFourthFailureDisconnects) {
  Fixture f;
  // Runs from 1 to one below the limit, 63 requests, so the request after the loop is the 64th.
  // Odd rounds send "none" and even rounds a well-signed request with a refused key, which shows
  // that both kinds add to the same count.
  for (int i = 1; i < kDefaultMaxAuthTries; ++i) {
    auto step = f.auth.handle(i % 2 ? request("alice", "ssh-connection", "none")
                                    : pk_signed(user_keys().stranger, "ssh-ed25519"));
    ASSERT_EQ(step.outcome, Outcome::reply) << "request " << i;
  }
  auto last = f.auth.handle(request("alice", "ssh-connection", "none"));
  EXPECT_EQ(last.outcome, Outcome::disconnect);
  EXPECT_EQ(last.disconnect_reason, disconnect::kNoMoreAuthMethodsAvailable);
  EXPECT_EQ(last.disconnect_text, "too many authentication failures");
}

// A user name carrying a NUL byte could splice a victim key's cached acceptance onto a chosen key (the
// answers are cached per user and key); such names are refused before the callback is asked.
TEST(AuthenticatorTest, UserNamesWithNulAreRefused) {
  Fixture f;
  const auto& k = user_keys().ed25519;
  // The explicit length of 8 keeps the NUL after the seven letters; without it the string would
  // end at "mallory".
  std::string user("mallory\0", 8);
  user += k.public_key().blob().substr(0, 10);
  auto step = f.auth.handle(pk_query("ssh-ed25519", k.public_key().blob(), user));
  EXPECT_EQ(step.outcome, Outcome::reply);
  EXPECT_NE(step.reply.find("publickey"), std::string::npos) << "a failure listing publickey";
  // The key is one the callback would accept, so zero calls show that the name alone caused the
  // refusal.
  EXPECT_EQ(f.calls, 0);
  EXPECT_EQ(f.auth.failures(), 1);
}

// Queries that the callback accepts are not failures, but they count towards a total cap, so a client
// cannot hold its handshake slot by asking for ever.
TEST(AuthenticatorTest, EndlessQueriesAreCut) {
  Fixture f;
  const auto blob = user_keys().ed25519.public_key().blob();
  int replies = 0;
  // The bound of 640 lies well above the expected cap of 256, so the loop ends even if no
  // disconnect comes, and the reply count below then fails the test.
  for (int i = 0; i < 10 * kDefaultMaxAuthTries; ++i) {
    // Rotating through eight names shows that the cap covers the whole connection and does not
    // start again for another user. From the ninth query on, the names repeat.
    auto step = f.auth.handle(pk_query("ssh-ed25519", blob, "user" + std::to_string(i % 8)));
    if (step.outcome != Outcome::reply) {
      EXPECT_EQ(step.outcome, Outcome::disconnect);
      EXPECT_EQ(step.disconnect_reason, disconnect::kNoMoreAuthMethodsAvailable);
      break;
    }
    ++replies;
  }
  // With a limit of 64 tries, 256 queries are answered and the 257th disconnects.
  EXPECT_EQ(replies, 4 * kDefaultMaxAuthTries);
  // The disconnect reason is the same as for too many failures, but the failure count has not
  // moved: the two limits are counted separately.
  EXPECT_EQ(f.auth.failures(), 0);
}

TEST(AuthenticateTest, RefusedKeyThenAcceptedKeyOverTheWire) {
  // Filled by the server's callback and read after server.finish(). It is declared before the
  // server, so it outlives it.
  std::vector<ConnMetadata> seen;
  ServerConfig cfg;
  cfg.host_keys = {testing::make_key("ED25519")};
  cfg.public_key_callback = [&seen](const ConnMetadata& md, const PublicKey& key) -> base::Result<Permissions> {
    seen.push_back(md);
    if (key == user_keys().p256.public_key()) return Permissions{{{"zelvio-fingerprint", key.fingerprint()}}};
    return base::Error("public key is not authorized");
  };
  testing::LoopbackServer server(cfg);
  testing::TestClient client(server.client_fd());
  ASSERT_TRUE(client.handshake()) << client.error;
  ASSERT_EQ(client.request_service(), msg::kServiceAccept);
  // The last argument chooses between a query (false) and a signed request (true).
  client.send(client.publickey_request("ivy", user_keys().stranger, "ssh-ed25519", false));
  auto refused = client.read_message();
  ASSERT_TRUE(refused);
  EXPECT_EQ(static_cast<std::uint8_t>((*refused)[0]), msg::kUserauthFailure);
  client.send(client.publickey_request("ivy", user_keys().p256, "ecdsa-sha2-nistp256", false));
  auto ok = client.read_message();
  ASSERT_TRUE(ok);
  EXPECT_EQ(static_cast<std::uint8_t>((*ok)[0]), msg::kUserauthPkOk);
  client.send(client.publickey_request("ivy", user_keys().p256, "ecdsa-sha2-nistp256", true));
  auto success = client.read_message();
  ASSERT_TRUE(success);
  EXPECT_EQ(static_cast<std::uint8_t>((*success)[0]), msg::kUserauthSuccess);
  // Late requests after success are ignored, the connection layer sees only its own messages.
  client.send(client.publickey_request("ivy", user_keys().p256, "ecdsa-sha2-nistp256", true));
  client.send(std::string(1, static_cast<char>(msg::kGlobalRequest)) + str("x") + std::string(1, '\0'));
  // 0xc8 is 200, the second value expected in outcome.messages below.
  client.send(std::string(1, '\xc8'));
  client.close();

  auto outcome = server.finish();
  ASSERT_TRUE(outcome.authenticated) << outcome.error;
  EXPECT_EQ(outcome.user, "ivy");
  EXPECT_EQ(outcome.permissions.extensions.at("zelvio-fingerprint"), user_keys().p256.public_key().fingerprint());
  // The late publickey request is missing from the list, while the two messages sent after it
  // arrive in order.
  EXPECT_EQ(outcome.messages, (std::vector<std::uint8_t>{msg::kGlobalRequest, 200}));
  // Two calls for three requests: the refused query and the accepted one. The signed request
  // reuses the accepted query's answer.
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& md : seen) {
    EXPECT_EQ(md.user, "ivy");
    // The callback sees the session id that the client worked out in its own handshake, so both
    // ends agree on the value that signatures cover.
    EXPECT_EQ(md.session_id, client.session_id);
    EXPECT_EQ(md.client_version, client.version);
    EXPECT_EQ(md.server_version, default_server_version());
  }
}

TEST(AuthenticateTest, TooManyFailuresOverTheWire) {
  ServerConfig cfg;
  cfg.host_keys = {testing::make_key("ED25519")};
  cfg.public_key_callback = [](const ConnMetadata&, const PublicKey&) -> base::Result<Permissions> {
    return base::Error("no");
  };
  testing::LoopbackServer server(cfg);
  testing::TestClient client(server.client_fd());
  ASSERT_TRUE(client.handshake()) << client.error;
  ASSERT_EQ(client.request_service(), msg::kServiceAccept);
  // Sends everything before reading a reply. Requests 1 to 63 earn a failure message, the 64th
  // brings the disconnect, and the 65th goes beyond the limit.
  for (int i = 0; i < 65; ++i) client.send(request("joe", "ssh-connection", "none"));
  int failures = 0;
  // Ends at the DISCONNECT; a failed read or a message of another type stops the test through the
  // assertions.
  for (;;) {
    auto p = client.read_message();
    ASSERT_TRUE(p) << "no DISCONNECT after " << failures << " failures";
    if (static_cast<std::uint8_t>((*p)[0]) == msg::kUserauthFailure) {
      ++failures;
      continue;
    }
    ASSERT_EQ(static_cast<std::uint8_t>((*p)[0]), msg::kDisconnect);
    // Skips the type byte, so the first field read is the reason code.
    wire::Reader r(std::string_view(*p).substr(1));
    EXPECT_EQ(r.uint32(), disconnect::kNoMoreAuthMethodsAvailable);
    break;
  }
  EXPECT_EQ(failures, 63);
  // After the DISCONNECT the server must also close the connection, not leave the client waiting
  // on it.
  EXPECT_TRUE(client.read_until_closed());
  auto outcome = server.finish();
  EXPECT_FALSE(outcome.authenticated);
}

}  // namespace
}  // namespace ssh

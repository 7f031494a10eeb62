// Keys are generated for each run with ssh-keygen and openssl, so every format is checked against the
// tools that write it in practice: fingerprints and authorized_keys lines must match what ssh-keygen
// prints, and signatures must verify in both directions through ssh-keygen's SSHSIG signing.
#include "ssh/keys.h"

#include "ssh/wire.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

namespace ssh {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// ---- helpers ----------------------------------------------------------------------------------------

struct CommandResult {
  int status = -1;
  std::string out;  // standard output and error
};

CommandResult run(const std::string& command) {
  CommandResult r;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  r.status = ::pclose(p);
  return r;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const fs::path& path, std::string_view data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);  // ssh-keygen refuses others
}

std::vector<std::string> fields(std::string_view line) {
  std::vector<std::string> out;
  std::istringstream in{std::string(line)};
  for (std::string f; in >> f;) out.push_back(f);
  return out;
}

// PEM armour with 70-character lines, as ssh-keygen writes it.
std::string armor(std::string_view label, std::string_view data) {
  const std::string b64 = base64_encode(data);
  std::string out = "-----BEGIN " + std::string(label) + "-----\n";
  for (std::size_t i = 0; i < b64.size(); i += 70) out += b64.substr(i, 70) + "\n";
  return out + "-----END " + std::string(label) + "-----\n";
}

std::string dearmor(std::string_view pem) {
  std::string body;
  std::istringstream in{std::string(pem)};
  for (std::string line; std::getline(in, line);)
    if (!line.starts_with("-----")) body += line;
  auto data = base64_decode(body);
  return data ? *data : "";
}

std::string digest(const char* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, EVP_get_digestbyname(md), nullptr);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string wire_string(std::string_view s) {
  std::string out;
  wire::Writer(out).string(s);
  return out;
}

std::string signature_blob(std::string_view algorithm, std::string_view raw) {
  std::string out;
  wire::Writer w(out);
  w.string(algorithm);
  w.string(raw);
  return out;
}

// What an SSHSIG signature (ssh-keygen -Y) signs: "SSHSIG" || string(namespace) || string(reserved) ||
// string(hash algorithm) || string(H(message)).
std::string sshsig_signed_data(std::string_view ns, std::string_view message) {
  std::string out = "SSHSIG";
  wire::Writer w(out);
  w.string(ns);
  w.string("");
  w.string("sha512");
  w.string(digest("SHA512", message));
  return out;
}

// ---- generated keys ---------------------------------------------------------------------------------

struct KeySpec {
  std::string name;
  std::string command;  // %s is the private key path
  std::string label;    // the PEM label the file must carry, so each encoding is really covered
  std::string type;
  bool ssh_keygen_reads = true;  // ssh-keygen 9 cannot load Ed25519 keys in PKCS#8
};

const std::vector<KeySpec> kKeySpecs = {
    {"ed25519", "ssh-keygen -q -t ed25519 -N '' -C 'ed25519 comment' -f %s", "OPENSSH PRIVATE KEY", "ssh-ed25519"},
    {"rsa2048", "ssh-keygen -q -t rsa -b 2048 -N '' -f %s", "OPENSSH PRIVATE KEY", "ssh-rsa"},
    {"rsa3072-pkcs1", "ssh-keygen -q -t rsa -b 3072 -m PEM -N '' -f %s", "RSA PRIVATE KEY", "ssh-rsa"},
    {"ecdsa256", "ssh-keygen -q -t ecdsa -b 256 -N '' -f %s", "OPENSSH PRIVATE KEY", "ecdsa-sha2-nistp256"},
    {"ecdsa384-sec1", "ssh-keygen -q -t ecdsa -b 384 -m PEM -N '' -f %s", "EC PRIVATE KEY", "ecdsa-sha2-nistp384"},
    {"ecdsa521", "ssh-keygen -q -t ecdsa -b 521 -N '' -f %s", "OPENSSH PRIVATE KEY", "ecdsa-sha2-nistp521"},
    {"openssl-ed25519-pkcs8", "openssl genpkey -algorithm ed25519 -out %s", "PRIVATE KEY", "ssh-ed25519", false},
    {"openssl-rsa-pkcs1", "openssl genrsa -traditional -out %s 2048", "RSA PRIVATE KEY", "ssh-rsa"},
    {"openssl-ec-sec1", "openssl ecparam -name prime256v1 -genkey -noout -out %s", "EC PRIVATE KEY",
     "ecdsa-sha2-nistp256"},
    {"openssl-rsa-pkcs8", "openssl genrsa -traditional 2048 | openssl pkcs8 -topk8 -nocrypt -out %s", "PRIVATE KEY",
     "ssh-rsa"},
    {"openssl-ec521-pkcs8", "openssl ecparam -name secp521r1 -genkey -noout | openssl pkcs8 -topk8 -nocrypt -out %s",
     "PRIVATE KEY", "ecdsa-sha2-nistp521"},
};

struct GeneratedKey {
  fs::path path;
  std::string pem;
  std::string pub_line;     // the .pub file's line
  std::string fingerprint;  // as ssh-keygen -l prints it
};

std::string with_path(std::string command, const fs::path& path) {
  return command.replace(command.find("%s"), 2, path.string());
}

class KeysTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string tmpl = (fs::temp_directory_path() / "keys_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }

  // The key of a spec, generated on first use: ctest runs every test in its own process, so each test
  // pays only for the keys it needs.
  static const GeneratedKey& key_file(const std::string& name) {
    if (auto it = keys_.find(name); it != keys_.end()) return it->second;
    auto spec = std::find_if(kKeySpecs.begin(), kKeySpecs.end(), [&](const KeySpec& s) { return s.name == name; });
    if (spec == kKeySpecs.end()) throw std::runtime_error("no key spec " + name);
    auto must = [&](const CommandResult& r, const std::string& what) {
      if (r.status != 0) throw std::runtime_error(name + ": " + what + " failed: " + r.out);
      return r.out;
    };
    GeneratedKey g;
    g.path = dir_ / name;
    const std::string pub_path = g.path.string() + ".pub";
    must(run(with_path(spec->command, g.path)), "generating the key");
    ::chmod(g.path.c_str(), 0600);
    if (!spec->ssh_keygen_reads) {
      // The raw public key as OpenSSL exports it, wrapped in the SSH encoding by hand.
      const std::string raw =
          must(run("openssl pkey -in " + g.path.string() + " -pubout -outform DER | tail -c 32"), "openssl pkey");
      if (raw.size() != 32) throw std::runtime_error(name + ": unexpected raw public key: " + raw);
      write_file(pub_path, "ssh-ed25519 " + base64_encode(wire_string("ssh-ed25519") + wire_string(raw)) + "\n");
    } else if (!fs::exists(pub_path)) {
      write_file(pub_path, must(run("ssh-keygen -y -f " + g.path.string()), "ssh-keygen -y"));
    }
    g.pem = read_file(g.path);
    g.pub_line = read_file(pub_path);
    g.fingerprint = fields(must(run("ssh-keygen -lf " + pub_path), "ssh-keygen -l")).at(1);
    return keys_[name] = std::move(g);
  }

  static void TearDownTestSuite() {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  // A fresh key in the OpenSSH format, taken apart for the malformed-input tests.
  struct OpenSshParts {
    std::string cipher = "none", kdf = "none", kdf_options;
    std::uint32_t count = 1;
    std::string public_blob, section;

    std::string container() const {
      std::string out("openssh-key-v1\0", 15);
      wire::Writer w(out);
      w.string(cipher);
      w.string(kdf);
      w.string(kdf_options);
      w.uint32(count);
      w.string(public_blob);
      w.string(section);
      return out;
    }
  };
  static OpenSshParts openssh_parts(const PrivateKey& key) {
    const std::string data = dearmor(*key.marshal_openssh("c"));
    wire::Reader r(std::string_view(data).substr(15));
    OpenSshParts p;
    p.cipher = *r.string();
    p.kdf = *r.string();
    p.kdf_options = *r.string();
    p.count = *r.uint32();
    p.public_blob = *r.string();
    p.section = *r.string();
    return p;
  }

  static inline fs::path dir_;
  static inline std::map<std::string, GeneratedKey> keys_;
};

// ---- tests ------------------------------------------------------------------------------------------

TEST_F(KeysTest, ParsesEveryFormatLikeSshKeygen) {
  for (const auto& spec : kKeySpecs) {
    SCOPED_TRACE(spec.name);
    const GeneratedKey& g = key_file(spec.name);
    ASSERT_NE(g.pem.find("-----BEGIN " + spec.label + "-----"), std::string::npos) << g.pem.substr(0, 40);

    auto key = PrivateKey::parse(g.pem);
    ASSERT_TRUE(key) << key.error().message();
    const PublicKey& pub = key->public_key();
    EXPECT_EQ(pub.type(), spec.type);
    EXPECT_EQ(pub.fingerprint(), g.fingerprint);
    const auto pub_fields = fields(g.pub_line);
    EXPECT_EQ(pub.authorized_key(), pub_fields.at(0) + " " + pub_fields.at(1) + "\n");
    EXPECT_NE(key->native(), nullptr);
    EXPECT_NE(pub.native(), nullptr);

    auto reparsed = PublicKey::parse_blob(pub.blob());
    ASSERT_TRUE(reparsed) << reparsed.error().message();
    EXPECT_EQ(*reparsed, pub);

    auto entry = parse_authorized_key(g.pub_line);
    ASSERT_TRUE(entry) << entry.error().message();
    EXPECT_EQ(entry->key, pub);

    std::string crlf;
    for (char c : g.pem) crlf += c == '\n' ? "\r\n" : std::string(1, c);
    auto from_crlf = PrivateKey::parse(crlf);
    ASSERT_TRUE(from_crlf) << "CRLF line ends: " << from_crlf.error().message();
    EXPECT_EQ(from_crlf->public_key(), pub);
  }
}

TEST_F(KeysTest, SignAndVerifyEveryAlgorithm) {
  const std::string data = "session id and request";
  for (const auto& spec : kKeySpecs) {
    SCOPED_TRACE(spec.name);
    auto key = PrivateKey::parse(key_file(spec.name).pem);
    ASSERT_TRUE(key) << key.error().message();
    const PublicKey& pub = key->public_key();
    const auto algorithms = signature_algorithms_for(pub.type());
    ASSERT_FALSE(algorithms.empty());
    for (const auto& alg : algorithms) {
      SCOPED_TRACE(alg);
      auto sig = key->sign(alg, data);
      ASSERT_TRUE(sig) << sig.error().message();
      EXPECT_TRUE(pub.verify(alg, data, *sig));

      wire::Reader r(*sig);
      EXPECT_EQ(r.string(), alg);
      const std::string raw(*r.string());
      if (pub.type() == "ssh-rsa") {
        EXPECT_EQ(raw.size(), static_cast<std::size_t>(EVP_PKEY_get_size(pub.native())));
      }
      if (pub.type() == "ssh-ed25519") {
        EXPECT_EQ(raw.size(), 64u);
      }

      std::string tampered = *sig;
      tampered.back() ^= 1;
      EXPECT_FALSE(pub.verify(alg, data, tampered)) << "tampered signature";
      EXPECT_FALSE(pub.verify(alg, data + "x", *sig)) << "other data";
      EXPECT_FALSE(pub.verify(alg, data, *sig + "x")) << "trailing bytes";
      EXPECT_FALSE(pub.verify(alg, data, sig->substr(0, sig->size() - 1))) << "truncated";
      // The algorithm must match both the key and the blob's own name.
      for (const std::string other : {"ssh-rsa", "rsa-sha2-256", "rsa-sha2-512", "ssh-ed25519", "ecdsa-sha2-nistp256",
                                      "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521"}) {
        if (other == alg) continue;
        EXPECT_FALSE(pub.verify(other, data, *sig)) << "request names " << other;
        EXPECT_FALSE(pub.verify(other, data, signature_blob(other, raw))) << "blob renamed to " << other;
        if (std::find(algorithms.begin(), algorithms.end(), other) == algorithms.end()) {
          EXPECT_FALSE(key->sign(other, data)) << "signing with " << other;
        }
      }
    }
  }
}

TEST_F(KeysTest, Sha1RsaSignaturesAreRefused) {
  auto key = PrivateKey::parse(key_file("rsa2048").pem);
  ASSERT_TRUE(key);
  EXPECT_EQ(signature_algorithms_for("ssh-rsa"), (std::vector<std::string>{"rsa-sha2-512", "rsa-sha2-256"}));
  // A genuine PKCS#1 v1.5 SHA-1 signature, made directly with OpenSSL.
  const std::string data = "data";
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_PKEY_CTX* pctx = nullptr;
  ASSERT_EQ(EVP_DigestSignInit_ex(ctx.get(), &pctx, "SHA1", nullptr, nullptr, key->native(), nullptr), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING), 1);
  std::string raw(static_cast<std::size_t>(EVP_PKEY_get_size(key->native())), '\0');
  std::size_t len = raw.size();
  ASSERT_EQ(EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(raw.data()), &len,
                           reinterpret_cast<const unsigned char*>(data.data()), data.size()),
            1);
  EXPECT_FALSE(key->public_key().verify("ssh-rsa", data, signature_blob("ssh-rsa", raw)));
  EXPECT_FALSE(key->sign("ssh-rsa", data));
}

// ssh-keygen signs message (written to msg) with the key file; the signature inside its SSHSIG armour
// must verify with our public key.
void expect_ssh_keygen_signature_verifies(const fs::path& key_path, const PublicKey& pub, const fs::path& msg,
                                          const std::string& message) {
  write_file(msg, message);
  fs::remove(msg.string() + ".sig");
  auto signed_ = run("ssh-keygen -Y sign -f " + key_path.string() + " -n test@example " + msg.string());
  ASSERT_EQ(signed_.status, 0) << signed_.out;
  const std::string sshsig = dearmor(read_file(msg.string() + ".sig"));
  ASSERT_TRUE(sshsig.starts_with("SSHSIG"));
  wire::Reader r(std::string_view(sshsig).substr(6));
  EXPECT_EQ(r.uint32(), 1u);
  EXPECT_EQ(r.string(), pub.blob());
  EXPECT_EQ(r.string(), "test@example");
  EXPECT_EQ(r.string(), "");
  EXPECT_EQ(r.string(), "sha512");
  const std::string sig(r.string().value_or(""));
  ASSERT_TRUE(r.ok() && r.empty());
  const std::string alg(wire::Reader(sig).string().value_or(""));
  EXPECT_TRUE(pub.verify(alg, sshsig_signed_data("test@example", message), sig)) << alg;
}

TEST_F(KeysTest, SshSigCrossCheck) {
  const std::string message = "message signed through SSHSIG\n";
  const fs::path msg = dir_ / "message";
  write_file(msg, message);
  for (const auto& spec : kKeySpecs) {
    SCOPED_TRACE(spec.name);
    const GeneratedKey& g = key_file(spec.name);
    auto key = PrivateKey::parse(g.pem);
    ASSERT_TRUE(key) << key.error().message();

    if (spec.ssh_keygen_reads) expect_ssh_keygen_signature_verifies(g.path, key->public_key(), msg, message);

    // We sign, ssh-keygen verifies.
    for (const auto& alg : signature_algorithms_for(key->public_key().type())) {
      auto ours = key->sign(alg, sshsig_signed_data("test@example", message));
      ASSERT_TRUE(ours);
      std::string blob = "SSHSIG";
      wire::Writer w(blob);
      w.uint32(1);
      w.string(key->public_key().blob());
      w.string("test@example");
      w.string("");
      w.string("sha512");
      w.string(*ours);
      write_file(dir_ / "ours.sig", armor("SSH SIGNATURE", blob));
      auto check = run("ssh-keygen -Y check-novalidate -n test@example -s " + (dir_ / "ours.sig").string() + " < " +
                       msg.string());
      EXPECT_EQ(check.status, 0) << alg << ": " << check.out;
    }
  }
}

TEST_F(KeysTest, MarshalOpenSshIsReadBySshKeygen) {
  auto generated = PrivateKey::generate_ed25519();
  ASSERT_TRUE(generated) << generated.error().message();
  std::vector<std::pair<std::string, PrivateKey>> cases = {{"generated ed25519", *generated}};
  for (const auto& spec : kKeySpecs) cases.emplace_back(spec.name, PrivateKey::parse(key_file(spec.name).pem).value());

  for (const auto& [name, key] : cases) {
    SCOPED_TRACE(name);
    const std::string comment = "host key of " + name;
    auto pem = key.marshal_openssh(comment);
    ASSERT_TRUE(pem) << pem.error().message();
    ASSERT_TRUE(pem->starts_with("-----BEGIN OPENSSH PRIVATE KEY-----\n"));
    ASSERT_TRUE(pem->ends_with("\n-----END OPENSSH PRIVATE KEY-----\n"));
    std::istringstream lines(*pem);
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with("-----")) {
        EXPECT_LE(line.size(), 70u);
      }
    }

    const fs::path path = dir_ / "marshalled";
    write_file(path, *pem);
    auto y = run("ssh-keygen -y -f " + path.string());
    ASSERT_EQ(y.status, 0) << y.out;
    EXPECT_EQ(fields(y.out).at(1), fields(key.public_key().authorized_key()).at(1));
    auto l = run("ssh-keygen -l -f " + path.string());
    ASSERT_EQ(l.status, 0) << l.out;
    EXPECT_NE(l.out.find(key.public_key().fingerprint() + " " + comment), std::string::npos) << l.out;
    // Signing needs every private field as ssh-keygen reads them.
    expect_ssh_keygen_signature_verifies(path, key.public_key(), dir_ / "message", "marshalled\n");

    auto back = PrivateKey::parse(*pem);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->public_key(), key.public_key());
    const auto alg = signature_algorithms_for(key.public_key().type()).front();
    auto sig = back->sign(alg, "x");
    ASSERT_TRUE(sig);
    EXPECT_TRUE(key.public_key().verify(alg, "x", *sig));
  }
  auto other = PrivateKey::generate_ed25519();
  ASSERT_TRUE(other);
  EXPECT_NE(other->public_key(), generated->public_key());
}

TEST_F(KeysTest, EncryptedKeysAreRefused) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"openssh", "ssh-keygen -q -t ed25519 -N passphrase -f %s"},
      {"sec1 with Proc-Type", "ssh-keygen -q -t ecdsa -m PEM -N passphrase -f %s"},
      {"pkcs8", "openssl genpkey -algorithm ed25519 | openssl pkcs8 -topk8 -v2 aes-256-cbc -passout pass:x -out %s"},
  };
  for (const auto& [name, command] : cases) {
    SCOPED_TRACE(name);
    const fs::path path = dir_ / "encrypted";
    fs::remove(path);
    fs::remove(path.string() + ".pub");
    auto gen = run(with_path(command, path));
    ASSERT_EQ(gen.status, 0) << gen.out;
    auto key = PrivateKey::parse(read_file(path));
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().message(), "ssh: encrypted private keys are not supported");
  }
}

TEST_F(KeysTest, MalformedPrivateKeysAreRefused) {
  auto base = PrivateKey::generate_ed25519();
  auto other = PrivateKey::generate_ed25519();
  ASSERT_TRUE(base && other);
  const OpenSshParts good = openssh_parts(*base);
  auto with = [&](auto change) {
    OpenSshParts p = good;
    change(p);
    return armor("OPENSSH PRIVATE KEY", p.container());
  };
  const std::string valid = armor("OPENSSH PRIVATE KEY", good.container());
  ASSERT_TRUE(PrivateKey::parse(valid)) << "the unmodified parts must parse";

  struct Case {
    std::string name, pem, error;
  };
  const std::vector<Case> cases = {
      {"empty", "", "no key found"},
      {"garbage", "\x01\x02 not a key at all \xff", "no key found"},
      {"public key only", key_file("ed25519").pub_line, "no key found"},
      {"no end marker", valid.substr(0, valid.find("-----END")), "malformed PEM private key"},
      {"truncated body", valid.substr(0, 100) + "\n-----END OPENSSH PRIVATE KEY-----\n", "malformed OpenSSH"},
      {"bad base64", "-----BEGIN OPENSSH PRIVATE KEY-----\nb3Blb*==\n-----END OPENSSH PRIVATE KEY-----\n",
       "malformed OpenSSH"},
      {"wrong magic", with([](auto&) {}).replace(36, 4, "AAAA"), "malformed OpenSSH"},
      {"check-ints differ", with([](auto& p) { p.section[0] ^= 1; }), "check-ints do not match"},
      {"bad padding", with([](auto& p) { p.section.back() ^= 0x40; }), "malformed OpenSSH"},
      {"section not block-aligned", with([](auto& p) { p.section += '\x08'; }), "malformed OpenSSH"},
      {"bytes after the container", armor("OPENSSH PRIVATE KEY", good.container() + "x"), "malformed OpenSSH"},
      {"section cut", with([](auto& p) { p.section.resize(p.section.size() - 8); }), "malformed OpenSSH"},
      {"encrypted cipher", with([](auto& p) { p.cipher = "aes256-ctr"; p.kdf = "bcrypt"; }), "encrypted"},
      {"kdf without cipher", with([](auto& p) { p.kdf = "bcrypt"; }), "malformed OpenSSH"},
      {"two keys", with([](auto& p) { p.count = 2; }), "holds 2 keys"},
      {"zero keys", with([](auto& p) { p.count = 0; }), "holds 0 keys"},
      {"public half of another key",
       with([&](auto& p) { p.public_blob = other->public_key().blob(); }), "do not match"},
      {"unsupported public key", with([](auto& p) { p.public_blob = wire_string("ssh-dss"); }),
       "unsupported key type \"ssh-dss\""},
      {"unsupported PEM type", "-----BEGIN DSA PRIVATE KEY-----\nAAAA\n-----END DSA PRIVATE KEY-----\n",
       "unsupported key type \"DSA PRIVATE KEY\""},
      {"garbage PKCS#8", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
       "malformed PEM private key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = PrivateKey::parse(c.pem);
    ASSERT_FALSE(key);
    EXPECT_TRUE(key.error().message().starts_with("ssh: ")) << key.error().message();
    EXPECT_NE(key.error().message().find(c.error), std::string::npos) << key.error().message();
  }
}

TEST_F(KeysTest, MalformedPublicBlobsAreRefused) {
  const std::string ed = PrivateKey::parse(key_file("ed25519").pem).value().public_key().blob();
  const std::string ec = PrivateKey::parse(key_file("ecdsa256").pem).value().public_key().blob();
  const std::string rsa = PrivateKey::parse(key_file("rsa2048").pem).value().public_key().blob();
  auto rsa_blob = [](std::string e, std::string n) {
    std::string out;
    wire::Writer w(out);
    w.string("ssh-rsa");
    w.raw(wire_string(e));
    w.raw(wire_string(n));
    return out;
  };
  auto ec_blob = [&](std::string_view ident, std::string point) {
    std::string out;
    wire::Writer w(out);
    w.string("ecdsa-sha2-nistp256");
    w.string(ident);
    w.string(point);
    return out;
  };
  wire::Reader ec_reader(ec);
  ec_reader.string();
  ec_reader.string();
  const std::string point(*ec_reader.string());
  std::string off_curve = point;
  off_curve.back() ^= 1;
  std::string compressed = "\x02" + point.substr(1, 32);
  const std::string modulus_768 = "\x00\xc0"s + std::string(94, '\x55') + "\x01";
  const std::string modulus_2048 = "\x00\xc0"s + std::string(254, '\x55') + "\x01";

  struct Case {
    std::string name, blob, error;
  };
  const std::vector<Case> cases = {
      {"empty", "", "malformed public key"},
      {"garbage", "\xff\xff\xff\xff garbage", "malformed public key"},
      {"unknown type", wire_string("ssh-foo") + wire_string("x"), "unsupported key type \"ssh-foo\""},
      {"dss", wire_string("ssh-dss"), "unsupported key type \"ssh-dss\""},
      {"security key", wire_string("sk-ssh-ed25519@openssh.com"), "unsupported key type \"sk-ssh-ed25519@openssh.com\""},
      {"certificate", wire_string("ssh-ed25519-cert-v01@openssh.com"), "unsupported key type"},
      {"control characters quoted", wire_string("a\nb\"c"), "unsupported key type \"a\\x0ab\\\"c\""},
      {"ed25519 truncated", ed.substr(0, ed.size() - 1), "invalid Ed25519 public key"},
      {"ed25519 trailing bytes", ed + "\0"s, "malformed public key"},
      {"ed25519 short key", wire_string("ssh-ed25519") + wire_string(std::string(31, 'k')), "invalid Ed25519"},
      {"rsa truncated", rsa.substr(0, rsa.size() - 1), "malformed public key"},
      {"rsa trailing bytes", rsa + "x", "malformed public key"},
      {"rsa 768 bits", rsa_blob("\x01\x00\x01"s, modulus_768), "RSA key of 768 bits is too small"},
      {"rsa even exponent", rsa_blob("\x01\x00\x02"s, modulus_2048), "invalid RSA public exponent"},
      {"rsa exponent 1", rsa_blob("\x01", modulus_2048), "invalid RSA public exponent"},
      {"rsa non-minimal mpint", rsa_blob("\x00\x01\x00\x01"s, modulus_2048), "malformed public key"},
      {"rsa huge modulus", rsa_blob("\x03", "\x01"s + std::string(4096, '\x01')), "RSA key is too large"},
      {"ecdsa truncated", ec.substr(0, ec.size() - 1), "malformed public key"},
      {"ecdsa trailing bytes", ec + "x", "malformed public key"},
      {"ecdsa point off the curve", ec_blob("nistp256", off_curve), "invalid ECDSA public key"},
      {"ecdsa compressed point", ec_blob("nistp256", compressed), "invalid ECDSA public key"},
      {"ecdsa curve mismatch", ec_blob("nistp384", point), "does not match key type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = PublicKey::parse_blob(c.blob);
    ASSERT_FALSE(key);
    EXPECT_NE(key.error().message().find(c.error), std::string::npos) << key.error().message();
  }
  ASSERT_TRUE(PublicKey::parse_blob(rsa_blob("\x01\x00\x01"s, modulus_2048))) << "the control case must parse";
}

TEST_F(KeysTest, EcdsaSignatureBounds) {
  auto key = PrivateKey::parse(key_file("ecdsa256").pem);
  ASSERT_TRUE(key);
  const std::string alg = "ecdsa-sha2-nistp256";
  auto sig = key->sign(alg, "data");
  ASSERT_TRUE(sig);
  wire::Reader r(*sig);
  r.string();
  wire::Reader inner(*r.string());
  const std::string rr(*inner.mpint()), ss(*inner.mpint());
  auto make = [&](std::string_view a, std::string_view b) {
    std::string in;
    wire::Writer w(in);
    w.mpint(a);
    w.mpint(b);
    return signature_blob(alg, in);
  };
  EXPECT_TRUE(key->public_key().verify(alg, "data", make(rr, ss)));
  EXPECT_FALSE(key->public_key().verify(alg, "data", make("", ss))) << "r = 0";
  EXPECT_FALSE(key->public_key().verify(alg, "data", make(rr, ""))) << "s = 0";
  EXPECT_FALSE(key->public_key().verify(alg, "data", make("\x01" + rr, ss))) << "r longer than the order";
  EXPECT_FALSE(key->public_key().verify(alg, "data", make(rr, ss) + "x")) << "trailing bytes";
  EXPECT_FALSE(PublicKey().verify(alg, "data", make(rr, ss))) << "empty key";
}

TEST_F(KeysTest, SigningFromManyThreads) {
  auto key = PrivateKey::parse(key_file("ecdsa256").pem);
  ASSERT_TRUE(key);
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([copy = *key, t, &good] {
      for (int i = 0; i < 25; ++i) {
        const std::string data = std::to_string(t) + "/" + std::to_string(i);
        auto sig = copy.sign("ecdsa-sha2-nistp256", data);
        if (sig && copy.public_key().verify("ecdsa-sha2-nistp256", data, *sig)) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good, 100);
}

TEST_F(KeysTest, AuthorizedKeyLines) {
  const GeneratedKey& g = key_file("ed25519");
  const auto f = fields(g.pub_line);
  const std::string type = f.at(0), b64 = f.at(1);
  const std::string rsa_b64 = fields(key_file("rsa2048").pub_line).at(1);

  struct Case {
    std::string name, line;
    std::string comment;
    std::vector<std::string> options;
    std::string error;  // empty: must parse
  };
  const std::vector<Case> cases = {
      {"with comment", type + " " + b64 + " alice@laptop", "alice@laptop", {}, ""},
      {"without comment", type + " " + b64, "", {}, ""},
      {"comment with spaces and tabs", type + "\t" + b64 + "  Alice's  key \t", "Alice's  key", {}, ""},
      {"options", "no-pty,from=\"10.0.0.1\" " + type + " " + b64 + " c", "c", {"no-pty", "from=\"10.0.0.1\""}, ""},
      {"quoted commas and spaces", "command=\"echo a, b\",restrict " + type + " " + b64,
       "",
       {"command=\"echo a, b\"", "restrict"},
       ""},
      {"escaped quote", "command=\"say \\\"hi, there\\\"\" " + type + " " + b64, "", {"command=\"say \\\"hi, there\\\"\""},
       ""},
      {"unterminated quote", "command=\"echo " + type + " " + b64, "", {}, "unterminated quoted string"},
      {"empty option", "no-pty,,restrict " + type + " " + b64, "", {}, "malformed key options"},
      {"bad base64", type + " " + b64.substr(1) + " c", "", {}, "invalid base64 key data"},
      {"no key data", type, "", {}, "missing key data"},
      {"options only", "no-pty", "", {}, "no key found"},
      {"type mismatch", "ssh-rsa " + b64, "", {}, "key type \"ssh-rsa\" does not match the key data (\"ssh-ed25519\")"},
      {"type mismatch other way", type + " " + rsa_b64, "", {}, "does not match the key data"},
      {"unsupported type", "ssh-dss " + base64_encode(wire_string("ssh-dss")) + " old", "", {},
       "unsupported key type \"ssh-dss\""},
      {"unknown type recognised by its blob", "x-foo " + base64_encode(wire_string("x-foo")), "", {},
       "unsupported key type \"x-foo\""},
      {"trailing garbage in the blob", type + " " + base64_encode(*base64_decode(b64) + "x"), "", {},
       "malformed public key"},
      {"garbage", "this is not a key", "", {}, "invalid base64 key data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto entry = parse_authorized_key(c.line);
    if (!c.error.empty()) {
      ASSERT_FALSE(entry);
      EXPECT_NE(entry.error().message().find(c.error), std::string::npos) << entry.error().message();
      continue;
    }
    ASSERT_TRUE(entry) << entry.error().message();
    EXPECT_EQ(entry->key.fingerprint(), g.fingerprint);
    EXPECT_EQ(entry->comment, c.comment);
    EXPECT_EQ(entry->options, c.options);
  }
}

}  // namespace
}  // namespace ssh

// SSH public and private keys: the wire encoding of public keys (RFC 4253 6.6, RFC 5656, RFC 8709),
// signatures (RFC 8332 for RSA), SHA-256 fingerprints, authorized_keys lines and private-key files in the
// PEM encodings OpenSSL reads plus the OpenSSH private-key format.
//
// Supported key types: ssh-ed25519, ssh-rsa, ecdsa-sha2-nistp256/384/521. All cryptography is OpenSSL's.
#pragma once

#include "base/error.h"
#include "ssh/base64.h"

#include <openssl/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ssh {

namespace key_type {
inline constexpr std::string_view kEd25519 = "ssh-ed25519";
inline constexpr std::string_view kRsa = "ssh-rsa";
inline constexpr std::string_view kEcdsaP256 = "ecdsa-sha2-nistp256";
inline constexpr std::string_view kEcdsaP384 = "ecdsa-sha2-nistp384";
inline constexpr std::string_view kEcdsaP521 = "ecdsa-sha2-nistp521";
}  // namespace key_type

// A public key. Immutable and cheap to copy (the OpenSSL key is shared); safe to use from many threads.
class PublicKey {
 public:
  // An empty key: type() and blob() are empty, native() is null and verify() refuses everything.
  PublicKey() = default;

  // Parses a key in SSH wire encoding. Only the canonical encoding is accepted (minimal mpints, no bytes
  // after the key), so blob() always equals the input and equal keys have equal fingerprints.
  static base::Result<PublicKey> parse_blob(std::string_view blob);

  const std::string& type() const { return type_; }
  const std::string& blob() const { return blob_; }
  // "SHA256:" + unpadded standard base64 of SHA-256(blob), the form OpenSSH prints.
  std::string fingerprint() const;
  // "<type> <base64 blob>\n": an authorized_keys line without options or comment.
  std::string authorized_key() const;

  // Verifies an SSH signature blob (string algorithm || string signature) over data. The algorithm must
  // be one of signature_algorithms_for(type()) and equal the algorithm named inside the blob.
  bool verify(std::string_view algorithm, std::string_view data, std::string_view signature_blob) const;

  EVP_PKEY* native() const { return pkey_.get(); }

  // Whether checking a signature of this key costs what a usual key's does. An RSA public exponent far
  // above 65537 makes every check many times dearer (6 ms against 0.16 ms at 3064 bits), which a client
  // could use to burn the server's CPU: user keys must have an exponent of at most 2^32.
  bool usual_verify_cost() const;

  friend bool operator==(const PublicKey& a, const PublicKey& b) { return a.blob_ == b.blob_; }

 private:
  friend class PrivateKey;
  std::string type_;
  std::string blob_;
  std::shared_ptr<EVP_PKEY> pkey_;
};

// Signature algorithms usable with a key type, preferred first ({"rsa-sha2-512", "rsa-sha2-256"} for
// ssh-rsa: the SHA-1 "ssh-rsa" algorithm is never offered or accepted). Empty for unsupported types.
std::vector<std::string> signature_algorithms_for(std::string_view key_type);

// A private key used as a signer. Cheap to copy (shared immutable state) and safe to use from many
// threads: every operation works on its own OpenSSL context.
class PrivateKey {
 public:
  // Unencrypted PEM private key: PKCS#1 RSA ("RSA PRIVATE KEY"), SEC 1 EC ("EC PRIVATE KEY"), PKCS#8
  // ("PRIVATE KEY") or the OpenSSH format ("OPENSSH PRIVATE KEY", cipher "none"). The first private-key
  // block of the text is used. Encrypted keys are refused.
  static base::Result<PrivateKey> parse(std::string_view pem);
  // A fresh Ed25519 key from the system's cryptographic random source.
  static base::Result<PrivateKey> generate_ed25519();

  // The key in the PEM-armoured OpenSSH private-key format, unencrypted, with the given comment.
  base::Result<std::string> marshal_openssh(std::string_view comment) const;

  const PublicKey& public_key() const;
  // An SSH signature blob: string(algorithm) || string(signature). algorithm must be one of
  // signature_algorithms_for(public_key().type()).
  base::Result<std::string> sign(std::string_view algorithm, std::string_view data) const;

  EVP_PKEY* native() const;

 private:
  struct State;
  explicit PrivateKey(std::shared_ptr<const State> state) : state_(std::move(state)) {}
  static base::Result<PrivateKey> from_native(EVP_PKEY* owned);
  std::shared_ptr<const State> state_;
};

struct AuthorizedKey {
  PublicKey key;
  std::string comment;               // the rest of the line after the key, trimmed; may be empty
  std::vector<std::string> options;  // the options before the key type, as written (quotes kept)
};

// Parses one authorized_keys entry, "[options] type base64 [comment]". The line is already trimmed, not
// blank and not a comment. The type field must name the same type as the key blob.
base::Result<AuthorizedKey> parse_authorized_key(std::string_view line);

}  // namespace ssh

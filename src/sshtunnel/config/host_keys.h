// SSH host keys: loaded from files, and an Ed25519 key generated on first start when its file is missing.
#pragma once

#include "base/error.h"
#include "ssh/keys.h"

#include <string>
#include <vector>

namespace sshtunnel {

inline constexpr const char* kGeneratedHostKeyComment = "zelvio ed25519 host key";

// Reads an unencrypted private key file (PKCS#1, SEC 1, PKCS#8 or OpenSSH format).
// Errors: "load private key: <read error>", "parse private key: <parse error>".
base::Result<ssh::PrivateKey> loadHostKey(const std::string& path);

// Loads the key, or when the file does not exist generates one and stores it (directory 0700, file
// 0600). An existing file that cannot be read or parsed is an error and is left untouched.
base::Result<ssh::PrivateKey> loadOrGenerateEd25519HostKey(const std::string& path);

// The host keys in the order they are offered: the first path's key, then the Ed25519 path's key.
base::Result<std::vector<ssh::PrivateKey>> loadHostKeys(const std::string& first_path, const std::string& ed25519_path);

}  // namespace sshtunnel

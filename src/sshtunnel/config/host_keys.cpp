/*
 * Reads, and where needed creates, the server's private keys, with loadHostKeys calling the two
 * single-key loaders in turn. The file helpers use raw descriptors and put errno into their
 * errors. loadOrGenerateEd25519HostKey depends on that code staying readable through the added
 * messages, since it is how a missing file is told from an unreadable one.
 */
#include "sshtunnel/config/host_keys.h"

#include "log/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace sshtunnel {
namespace {

base::Result<std::string> read_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Error::wrap("open " + path, base::Error::from_errno(errno));
  std::string out;
  char buf[8192];
  for (;;) {
    // A read may return less than the buffer or be interrupted by a signal, so the loop goes on
    // until 0 marks the end of the file.
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Built before the close, which may change errno.
      auto err = base::Error::wrap("read " + path, base::Error::from_errno(errno));
      ::close(fd);
      return err;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // The cap is 1048576 bytes, tested after each chunk, so it is passed by at most one buffer. It
    // also ends the reading of a source without an end, such as a device.
    if (out.size() > (1 << 20)) {
      ::close(fd);
      return base::Error("read " + path + ": file too large for a private key");
    }
  }
  ::close(fd);
  return out;
}

// Creates the directory and its missing parents with mode 0700 (before the mode mask).
base::Result<void> make_dirs(const std::filesystem::path& dir) {
  // A bare file name has an empty parent path; there is nothing to create.
  if (dir.empty()) return {};
  std::filesystem::path partial;
  // For "/var/keys" this tries "/", "/var" and "/var/keys". An existing entry is accepted whatever
  // its type, so the stat after the loop is what finds a plain file in the directory's place.
  for (const auto& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      return base::Error::wrap("mkdir " + partial.string(), base::Error::from_errno(errno));
    }
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return base::Error::wrap("mkdir " + dir.string(), base::Error::from_errno(errno));
  if (!S_ISDIR(st.st_mode)) return base::Error("mkdir " + dir.string() + ": not a directory");
  return {};
}

base::Result<void> write_new_file(const std::string& path, const std::string& data) {
  // O_EXCL: a file that appeared since we looked is never overwritten.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return base::Error::wrap("open " + path, base::Error::from_errno(errno));
  std::size_t done = 0;
  while (done < data.size()) {
    // A write may take part of the data; `done` marks where the next one continues.
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto err = base::Error::wrap("write " + path, base::Error::from_errno(errno));
      ::close(fd);
      return err;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) return base::Error::wrap("write " + path, base::Error::from_errno(errno));
  return {};
}

}  // namespace

base::Result<ssh::PrivateKey> loadHostKey(const std::string& path) {
  auto pem = read_file(path);
  if (!pem) return base::Error::wrap("load private key", pem.error());
  auto key = ssh::PrivateKey::parse(*pem);
  if (!key) return base::Error::wrap("parse private key", key.error());
  return key;
}

base::Result<ssh::PrivateKey> loadOrGenerateEd25519HostKey(const std::string& path) {
  auto loaded = loadHostKey(path);
  if (loaded) return loaded;
  // Just a missing file leads on to generation. Replacing a key that is merely unreadable would
  // change the server's identity, and clients that remember the old key would refuse to connect.
  if (!loaded.error().is(std::errc::no_such_file_or_directory)) return loaded.error();

  auto key = ssh::PrivateKey::generate_ed25519();
  if (!key) return base::Error::wrap("generate ed25519 host key", key.error());
  auto pem = key->marshal_openssh(kGeneratedHostKeyComment);
  if (!pem) return base::Error::wrap("marshal ed25519 host key", pem.error());
  // Runs after the key has been made and encoded, so a failure there leaves nothing on disk.
  if (auto made = make_dirs(std::filesystem::path(path).parent_path()); !made) {
    return base::Error::wrap("create host key directory", made.error());
  }
  if (auto written = write_new_file(path, *pem); !written) {
    return base::Error::wrap("write ed25519 host key", written.error());
  }
  logging::info("Generated Ed25519 SSH host key", {{"path", path}});
  // The key handed back is parsed from the text just stored, so this start uses what the next one
  // will load.
  auto parsed = ssh::PrivateKey::parse(*pem);
  if (!parsed) return base::Error::wrap("parse private key", parsed.error());
  return parsed;
}

base::Result<std::vector<ssh::PrivateKey>> loadHostKeys(const std::string& first_path, const std::string& ed25519_path) {
  std::vector<ssh::PrivateKey> keys;
  // An empty path leaves that key out; if both are empty the result is an error. A key that fails
  // to load fails the whole call, even if the other is good.
  if (!first_path.empty()) {
    auto key = loadHostKey(first_path);
    if (!key) return key.error();
    keys.push_back(*key);
  }
  if (!ed25519_path.empty()) {
    auto key = loadOrGenerateEd25519HostKey(ed25519_path);
    if (!key) return key.error();
    keys.push_back(*key);
  }
  if (keys.empty()) return base::Error("at least one SSH host key path is required");
  return keys;
}

}  // namespace sshtunnel

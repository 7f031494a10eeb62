/*
 * Keeps the authentication and reserved-name configuration of a standalone server and reloads it
 * on a signal. A load builds a complete new configuration from the settings and the allowlist
 * file, and only a successful one is published, by swapping a shared pointer, so readers hold a
 * consistent snapshot. Fingerprint lookups take a second path: they consult the allowlist file
 * through a small cache, so edits count without a reload. Start-up installs the plugin first,
 * because whether it owns authentication decides if the allowlist is needed at all.
 */
#include "sshtunnel/config/standalone.h"

#include "async/task.h"
#include "base/utf8.h"

#include "log/logger.h"
#include "ssh/keys.h"
#include "sshtunnel/config/settings.h"
#include "sshtunnel/plugin/standalone_plugin.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <cstdio>
#include <mutex>

namespace sshtunnel {
namespace {

// Null until the first publish. The pointee is const and is replaced whole, so a reader that
// loaded the pointer can go on using its copy while a reload swaps in the next one.
std::atomic<std::shared_ptr<const standaloneConfig>> g_config;
// Held across both load and publish in a reload, so that of two overlapping reloads the one that
// read older data cannot publish last.
std::mutex g_reload_mu;

constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";

// The result is a view into the argument and must not outlive it. For "  ab " the first kept index
// is 2 and the last 3, giving length 3 - 2 + 1 = 2.
std::string_view trim_ascii(std::string_view s) {
  auto b = s.find_first_not_of(kAsciiSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kAsciiSpace) - b + 1);
}

// Changes A to Z only and ignores the locale, so the bytes of multi-byte UTF-8 characters pass
// through untouched.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim_dots(std::string_view s) {
  while (!s.empty() && s.front() == '.') s.remove_prefix(1);
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

using base::decode_utf8;
using base::is_unicode_space;

// Trims Unicode white space at both ends of valid UTF-8 text.
std::string_view trim_unicode(std::string_view s) {
  while (!s.empty()) {
    auto [cp, n] = decode_utf8(s, 0);
    if (!is_unicode_space(cp)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    // Step back to the start of the last sequence.
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && s.size() - start < 4) --start;
    // The sequence must end exactly at the end of the text to count as a trailing space. For
    // U+00A0, bytes C2 A0, the step back goes from A0 to C2 and n is 2, so both bytes are removed
    // together.
    auto [cp, n] = decode_utf8(s, start);
    if (start + n != s.size() || !is_unicode_space(cp)) break;
    s.remove_suffix(n);
  }
  return s;
}

// Masks off the file type and the set-id and sticky bits, so a regular file with mode 0100664 is
// shown as "0664".
std::string mode_text(mode_t mode) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 0777));
  return buf;
}

void publish(std::shared_ptr<const standaloneConfig> config) { g_config.store(std::move(config)); }

}  // namespace

std::shared_ptr<const standaloneConfig> currentStandaloneConfig() { return g_config.load(); }

void publishStandaloneConfigForTests(std::shared_ptr<const standaloneConfig> config) { publish(std::move(config)); }

std::string sanitizeStandaloneLabel(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto [cp, n] = decode_utf8(text, i);
    // The decoded value alone is not enough: a genuine U+FFFD in the text is three bytes long, so
    // a length of 1 marks a byte that could not be decoded.
    if (cp == 0xFFFD && n == 1 && static_cast<unsigned char>(text[i]) >= 0x80) {
      kept += "\xEF\xBF\xBD";  // a byte that is not UTF-8 becomes the replacement character
    } else if (cp >= 0x20 && cp != 0x7F) {
      kept.append(text.substr(i, n));
    }
    i += n;
  }
  // Trimming comes after the control characters are dropped, since removing them can expose spaces
  // at the ends: a tab followed by a space and "bob" first becomes " bob", then "bob".
  std::string out(trim_unicode(kept));
  if (out.size() > kLabelMaxBytes) out.resize(kLabelMaxBytes);
  return out;
}

std::set<std::string> parseReservedSubdomains(std::string_view setting) {
  std::set<std::string> out;
  if (setting.empty()) return out;
  for (;;) {
    auto comma = setting.find(',');
    auto item = lower_ascii(trim_dots(trim_ascii(setting.substr(0, comma))));
    if (!item.empty()) out.insert(std::move(item));
    if (comma == std::string_view::npos) break;
    setting.remove_prefix(comma + 1);
  }
  return out;
}

bool isStandaloneReservedSubdomain(std::string_view host, std::string_view domain) {
  auto config = currentStandaloneConfig();
  if (!config) return false;
  const std::string h = lower_ascii(trim_dots(trim_ascii(host)));
  const std::string dotted = "." + lower_ascii(trim_dots(trim_ascii(domain)));
  std::string candidate = h;
  // The leading dot in the suffix makes the match fall on a label boundary: "myd.test" does not
  // lose "d.test". A host outside the domain is looked up whole.
  if (h.size() >= dotted.size() && h.compare(h.size() - dotted.size(), dotted.size(), dotted) == 0) {
    candidate = h.substr(0, h.size() - dotted.size());
  }
  // A reserved name reserves every name under it too ("www.admin" under "admin").
  for (std::string_view rest = candidate;;) {
    if (config->reserved.count(std::string(rest)) > 0) return true;
    const auto dot = rest.find('.');
    if (dot == std::string_view::npos) return false;
    rest.remove_prefix(dot + 1);
  }
}

namespace {

// What tells one version of the allowlist file from another without reading it. Any write changes the
// modification time, any rename, chmod or link change the change time; both have nanoseconds here.
struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  mode_t mode = 0;
  timespec mtime{};
  timespec ctime{};

  static FileIdentity of(const struct stat& st) { return {st.st_dev, st.st_ino, st.st_size, st.st_mode, st.st_mtim, st.st_ctim}; }
  bool operator==(const FileIdentity& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mode == o.mode && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

// Declared ahead because the cached reader below uses it before its definition.
base::Result<AuthorizedKeys> parseAuthorizedKeysFile(const std::string& path, FileIdentity* identity);

constexpr time_t kSettledSeconds = 2;

// Holds a single file's result; asking for another path replaces it. The mutex covers all the
// other fields, and keys stays null until a settled file has been stored.
struct AuthorizedKeysCache {
  std::mutex mu;
  std::string path;
  FileIdentity identity;
  std::shared_ptr<const AuthorizedKeys> keys;
};

AuthorizedKeysCache& authorizedKeysCache() {
  static AuthorizedKeysCache cache;
  return cache;
}

}  // namespace

// Returns the cached map while path and file identity match, and otherwise parses the file again.
// Failures are not cached. Callers that miss at the same time may each read the file, which costs
// work but does not block the others.
base::Result<std::shared_ptr<const AuthorizedKeys>> currentAuthorizedKeys(const std::string& path) {
  auto& cache = authorizedKeysCache();
  struct stat st {};
  // A failed stat is not reported here; it falls through to the parser, which meets the file
  // itself and returns a described error.
  if (::stat(path.c_str(), &st) == 0) {
    std::lock_guard lock(cache.mu);
    if (cache.keys && cache.path == path && cache.identity == FileIdentity::of(st)) return cache.keys;
  }
  // Read outside the lock. The identity kept is the one of the file as opened (before reading it), so
  // an edit that lands while it is read shows as a new identity next time.
  FileIdentity identity;
  auto keys = parseAuthorizedKeysFile(path, &identity);
  if (!keys) return keys.error();
  auto shared = std::make_shared<const AuthorizedKeys>(std::move(*keys));
  // File times tick in steps of a few milliseconds: a file written moments ago could be written again with
  // the same times and size. Keep only a copy whose file has settled.
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // A file modified at second 100 and read at 101 is returned but not stored; from 102 on it is. A
  // modification time in the future gives a negative difference and so also stays uncached.
  if (now.tv_sec - identity.mtime.tv_sec < kSettledSeconds) return shared;
  std::lock_guard lock(cache.mu);
  cache.path = path;
  cache.identity = identity;
  cache.keys = shared;
  return shared;
}

// Bypasses the cache, so a configuration load reflects the file as it is now.
base::Result<AuthorizedKeys> readAuthorizedKeys(const std::string& path) {
  FileIdentity ignored;
  return parseAuthorizedKeysFile(path, &ignored);
}

namespace {

base::Result<AuthorizedKeys> parseAuthorizedKeysFile(const std::string& path, FileIdentity* identity) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::Error::wrap("stat authorized_keys", base::Error::from_errno(errno));
  // Checked before open as well as after, because opening a FIFO for reading would wait for a
  // writer.
  if (!S_ISREG(st.st_mode)) return base::Error("authorized_keys is not a regular file");
  // 022 is the write bits of group and others: 0644 passes, 0664 and 0646 are refused.
  if (st.st_mode & 022) {
    return base::Error("authorized_keys must not be group- or world-writable (mode " + mode_text(st.st_mode) + ")");
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Error::wrap("open authorized_keys", base::Error::from_errno(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  // Repeats the checks on the descriptor, since the path may have come to name another file
  // between stat and open. The identity is taken from this result, so it belongs to the bytes
  // actually read.
  if (::fstat(fd, &st) != 0) return base::Error::from_errno(errno);
  if (!S_ISREG(st.st_mode) || (st.st_mode & 022) || st.st_size > kAuthorizedKeysMaxBytes) {
    return base::Error("authorized_keys must be a regular, non-writable-by-others file of at most 4 MiB");
  }
  *identity = FileIdentity::of(st);

  // Read through a limit one byte past the maximum, so a file that grew after fstat is noticed.
  std::string data;
  const std::size_t limit = kAuthorizedKeysMaxBytes + 1;
  char buf[65536];
  while (data.size() < limit) {
    // Asking for no more than the remaining room keeps data at or below the limit, so reaching the
    // limit means exactly that the file has more than the maximum.
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - data.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error::wrap("read authorized_keys", base::Error::from_errno(errno));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  const bool exhausted = data.size() >= limit;

  std::map<std::string, standaloneIdentity> keys;
  std::string_view rest = data;
  // Blank and comment lines are counted too, so the number in an error matches the one an editor
  // shows.
  for (std::size_t line_no = 1; !rest.empty(); ++line_no) {
    auto nl = rest.find('\n');
    const std::size_t line_len = nl == std::string_view::npos ? rest.size() : nl;
    if (line_len >= kAuthorizedKeysMaxLine) {
      return base::Error::wrap("read authorized_keys", base::Error("line too long"));
    }
    std::string_view line = trim_ascii(rest.substr(0, line_len));
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (line.empty() || line.front() == '#') continue;

    auto entry = ssh::parse_authorized_key(line);
    if (!entry) return base::Error("parse authorized_keys line " + std::to_string(line_no));
    // Options usually restrict a key, so a line carrying them is rejected and not accepted with
    // its restrictions ignored. One bad line fails the whole file.
    if (!entry->options.empty()) {
      return base::Error("authorized_keys line " + std::to_string(line_no) + " uses unsupported key options");
    }
    const std::string fingerprint = entry->key.fingerprint();
    const std::string_view comment = trim_ascii(entry->comment);
    standaloneIdentity identity{fingerprint, sanitizeStandaloneLabel(comment.empty() ? fingerprint : comment)};
    // If a key is listed twice, the later line wins and supplies the label.
    keys[fingerprint] = std::move(identity);
  }
  if (exhausted) return base::Error("authorized_keys exceeds 4 MiB");
  return keys;
}

}  // namespace

// Builds a configuration without publishing it, so a failure leaves the one in force alone. When
// the plugin owns authentication the allowlist is not read and keys stays empty.
base::Result<std::shared_ptr<const standaloneConfig>> loadStandaloneConfig() {
  const Settings& s = settings();
  if (s.auth_mode != "auto" && s.auth_mode != "keys" && s.auth_mode != "plugin") {
    return base::Error("-auth-mode must be auto, keys or plugin");
  }
  if (s.auth_mode == "plugin" && trim_ascii(s.plugin_command).empty()) {
    return base::Error("-auth-mode=plugin requires -plugin-command");
  }
  auto config = std::make_shared<standaloneConfig>();
  auto plugin = currentStandalonePlugin();
  if (!standalonePluginOwnsAuth(plugin.get())) {
    if (trim_ascii(s.authorized_keys).empty()) return base::Error("-authorized_keys is required in keys auth mode");
    auto keys = readAuthorizedKeys(s.authorized_keys);
    if (!keys) return keys.error();
    config->keys = std::move(*keys);
  }
  config->reserved = parseReservedSubdomains(s.reserved_subdomains);
  return std::shared_ptr<const standaloneConfig>(std::move(config));
}

// The plugin is replaced before loading because the load asks the current plugin who owns
// authentication. If the load then fails, that plugin is marked dead before the error is returned.
base::Result<void> configureStandalone(TunnelState& tunnels) {
  if (auto replaced = replaceStandalonePlugin(tunnels); !replaced) return replaced.error();
  auto config = loadStandaloneConfig();
  if (!config) {
    if (auto plugin = currentStandalonePlugin()) plugin->markDead();
    return config.error();
  }
  // Counted before the move below empties the pointer.
  const auto count = static_cast<std::int64_t>((*config)->keys.size());
  publish(std::move(*config));
  logging::info("Configured standalone mode", {{"authorizedKeys", count}});
  return {};
}

base::Result<void> reloadStandaloneConfig() {
  std::lock_guard lock(g_reload_mu);
  auto config = loadStandaloneConfig();
  if (!config) return config.error();
  const auto count = static_cast<std::int64_t>((*config)->keys.size());
  publish(std::move(*config));
  logging::info("Reloaded standalone configuration", {{"authorizedKeys", count}});
  return {};
}

// Looks in the allowlist file and not in the published keys, so a removed key stops matching
// without a reload. An unknown key, an unreadable file and a plugin that owns authentication all
// give nullopt.
std::optional<standaloneIdentity> standaloneIdentityForFingerprint(const std::string& fingerprint) {
  auto plugin = currentStandalonePlugin();
  if (standalonePluginOwnsAuth(plugin.get())) return std::nullopt;
  auto keys = currentAuthorizedKeys(settings().authorized_keys);
  if (!keys) return std::nullopt;
  auto it = (*keys)->find(fingerprint);
  if (it == (*keys)->end()) return std::nullopt;
  return it->second;
}

// One shared slot, returned by reference so that other code can assign it; left empty, it is
// skipped at shutdown.
std::function<boost::asio::awaitable<void>()>& standaloneStopHook() {
  static std::function<boost::asio::awaitable<void>()> hook;
  return hook;
}

// The coroutine shares ownership of the signal set but holds tunnels by reference, so tunnels must
// outlive the loop.
void startStandaloneReloadLoop(boost::asio::io_context& io, TunnelState& tunnels) {
  namespace asio = boost::asio;
  auto signals = std::make_shared<asio::signal_set>(io, SIGHUP, SIGTERM, SIGINT);
  async::spawn(
      io,
      [signals, &tunnels]() -> asio::awaitable<void> {
        for (;;) {
          auto [ec, signo] = co_await signals->async_wait(async::use_tuple);
          if (ec) co_return;
          if (signo == SIGTERM || signo == SIGINT) {
            // The hook is awaited to its end before the plugin is marked dead. std::_Exit then
            // ends the process without running destructors or atexit handlers, so cleanup that
            // matters belongs in the hook.
            if (auto& hook = standaloneStopHook(); hook) co_await hook();
            if (auto plugin = currentStandalonePlugin()) plugin->markDead();
            std::_Exit(0);
          }
          if (!currentStandaloneConfig()) continue;  // start-up has not configured anything yet
          // The two reload steps fail independently: a bad configuration is logged and the plugin
          // is still replaced, and neither failure ends the loop.
          if (auto r = reloadStandaloneConfig(); !r) {
            logging::error("Standalone configuration reload failed; keeping previous configuration", {{"err", r.error()}});
          }
          if (auto r = co_await replaceStandalonePluginAsync(tunnels); !r) {
            logging::error("Standalone plugin reload failed; keeping previous plugin", {{"err", r.error()}});
          }
        }
      },
      "signal loop");
}

}  // namespace sshtunnel

/*
 * Answers the debug pages of the monitoring listener: a page name goes into servePprof, which
 * builds an index, runs a timed CPU profile, turns addresses into function names, or returns the
 * text of a /proc/self entry. Request parameters come through queryOf and queryValue, and the
 * profile length is checked before the profiler is touched. CPU profiling is guarded by one
 * process-wide flag, held for the life of a CpuProfile object. Symbol lookups share a table read
 * once from the running executable, with the dynamic loader as the source for other libraries.
 */
#include "sshtunnel/metrics/pprof.h"

#include "async/task.h"
#include "base/condition.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <gperftools/profiler.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

namespace sshtunnel::metrics {
namespace {

namespace bhttp = boost::beast::http;

// Gives -1 for a character that is no hex digit, which percentDecode uses to test an escape before
// it converts one.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes form-style text and never fails: '+' becomes a space, and a '%' without two hex digits
// after it is kept as it stands. "a%2Fb+c" gives "a/b c", while "50%" and "%4" come back
// unchanged.
std::string percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hexDigit(s[i + 1]) >= 0 && hexDigit(s[i + 2]) >= 0) {
      // For "%2F" this is 2 * 16 + 15 = 47, the code of '/'. The loop's own ++i then steps past
      // the last digit.
      out += static_cast<char>(hexDigit(s[i + 1]) * 16 + hexDigit(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Returns a view into the request's target, still percent-encoded, so it is valid only as long as
// the request is. A target without '?' and one that ends in '?' both give an empty view.
std::string_view queryOf(const http::Request& req) {
  std::string_view target = req.target();
  auto q = target.find('?');
  return q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
}

// The nosniff header keeps browsers to the declared type, so process text is not rendered as HTML.
// Connection reuse follows what the request asked for.
http::Response textOK(const http::Request& req, std::string body, const char* type = "text/plain; charset=utf-8") {
  http::Response res(bhttp::status::ok, req.version());
  res.set(bhttp::field::content_type, type);
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = std::move(body);
  res.keep_alive(req.keep_alive());
  return res;
}

}  // namespace

std::string redactCmdline(std::string_view args) {
  // The admin token given on the command line must not reach whoever can read the monitoring listener,
  // nor the plugin command, which may carry secrets in the environment assignments it starts with.
  static constexpr std::string_view kFlags[] = {"admin_token", "plugin-command"};
  // The text is split at NUL, as /proc/self/cmdline separates arguments. Empty arguments stay as
  // empty words, so joining the words again restores the same layout apart from the hidden values.
  std::vector<std::string> words;
  for (std::size_t start = 0;;) {
    const std::size_t end = args.find('\0', start);
    words.emplace_back(args.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // One and two dashes name the same flag. A plain word yields an empty name, which matches
  // nothing in kFlags.
  auto flagName = [](std::string_view w) -> std::string_view {
    if (w.starts_with("--")) return w.substr(2);
    if (w.starts_with("-")) return w.substr(1);
    return {};
  };
  // Starts at 1 because word 0 is the program's own name.
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string_view w = words[i];
    if (w == "--") break;  // everything after is an argument, not a flag
    const std::string_view name = flagName(w);
    for (const std::string_view flag : kFlags) {
      if (name == flag) {
        // For the form with a separate value, the next word is replaced whatever it looks like,
        // and ++i keeps it from being read as a flag itself. A flag that ends the line has no
        // value to hide.
        if (i + 1 < words.size()) words[++i] = kRedacted;
        break;
      }
      // The '=' right after the name is required, so a longer flag that merely begins with one of
      // these names is left alone.
      if (name.starts_with(flag) && name.size() > flag.size() && name[flag.size()] == '=') {
        // Keeps the dashes, name and '='. For "--admin_token=abc" the word has 17 characters and
        // the name part 15, so 17 - 15 + 11 + 1 = 14 characters stay, which is "--admin_token=".
        // The new string is complete before it replaces the word that w views.
        words[i] = std::string(w.substr(0, w.size() - name.size() + flag.size() + 1)) + std::string(kRedacted);
        break;
      }
    }
  }
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i) out += '\0';
    out += words[i];
  }
  return out;
}

namespace {

// Reads to the end of the stream instead of asking for a size first, since /proc entries report a
// size of 0. Only a failed open gives nullopt.
std::optional<std::string> readFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// ---- CPU profiles ----

// The profiler is process-wide: one profile at a time, whoever asked for it.
std::atomic<bool> g_profiling{false};

// One running CPU profile. The profile file is unlinked at once and written through /proc/self/fd, so
// nothing is left on disk, whatever happens to the process. Destroying the object (the request's coroutine
// destroyed while it waits, as when the server stops) stops the profiler and frees the claim.
class CpuProfile {
 public:
  static base::Result<std::unique_ptr<CpuProfile>> Start() {
    // The exchange tests and claims in one step, so two requests cannot both pass. The loser
    // returns before an object exists; otherwise its destructor would release the winner's claim.
    if (g_profiling.exchange(true)) return base::error(base::Condition::busy, kErrProfilerBusy);
    // From here the object owns the claim, so each early return below releases it through the
    // destructor. running_ is still false, so those returns do not stop a profiler that someone
    // else started.
    std::unique_ptr<CpuProfile> p(new CpuProfile());
    // Profiling started outside this handler (the CPUPROFILE environment variable) owns the profiler.
    ProfilerState state{};
    ProfilerGetCurrentState(&state);
    if (state.enabled) return base::error(base::Condition::busy, kErrProfilerBusy);

    const char* dir = std::getenv("TMPDIR");
    std::string path = std::string(dir && *dir ? dir : "/tmp") + "/sshtunnel-cpu-XXXXXX";
    // mkostemp writes the chosen name over the X characters in place, which is why path is a
    // mutable string. The same name is then unlinked.
    p->fd_ = ::mkostemp(path.data(), O_CLOEXEC);
    if (p->fd_ < 0) return base::Error::wrap("create profile file", base::Error::from_errno(errno));
    ::unlink(path.c_str());
    // The file no longer has a name, so the profiler, which takes a path, opens it through the
    // descriptor's /proc entry. fd_ has to stay open, as it keeps the file alive until Stop has
    // read it.
    const std::string through = "/proc/self/fd/" + std::to_string(p->fd_);
    if (!ProfilerStart(through.c_str())) return base::Error("the profiler did not start");
    p->running_ = true;
    return p;
  }

  // Stops the profiler and returns the whole profile.
  base::Result<std::string> Stop() {
    // The profiler must stop before the size is taken, because stopping flushes its buffered
    // samples to the file. Clearing running_ keeps the destructor from stopping it a second time.
    if (running_) {
      ProfilerStop();
      running_ = false;
    }
    struct stat st{};
    if (::fstat(fd_, &st) != 0) return base::Error::wrap("read profile", base::Error::from_errno(errno));
    std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
      // Reads at explicit offsets, so the position of fd_ does not matter. Short reads continue
      // from done, and an interrupted call is repeated.
      auto n = ::pread(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::Error::wrap("read profile", base::Error::from_errno(errno));
      if (n == 0) break;
      done += static_cast<std::size_t>(n);
    }
    // If the file ended before the size fstat gave, the unread zero bytes are cut off.
    bytes.resize(done);
    return bytes;
  }

  // The claim is released last: freed earlier, it would let another request in while this profile
  // was still running.
  ~CpuProfile() {
    if (running_) ProfilerStop();
    if (fd_ >= 0) ::close(fd_);
    g_profiling = false;
  }

  CpuProfile(const CpuProfile&) = delete;
  CpuProfile& operator=(const CpuProfile&) = delete;

 private:
  CpuProfile() = default;
  int fd_ = -1;
  bool running_ = false;
};

// req is held by reference across the whole wait, so the caller must keep the request alive until
// the coroutine ends. A bad length answers 400, a busy profiler 409 and any other start failure
// 500.
asio::awaitable<http::Response> cpuProfile(const http::Request& req) {
  auto seconds = parseProfileSeconds(queryOf(req));
  if (!seconds) co_return http::TextResponse(req, bhttp::status::bad_request, seconds.error().message());
  auto profile = CpuProfile::Start();
  if (!profile) {
    const bool busy = base::is(profile.error(), base::Condition::busy);
    co_return http::TextResponse(req, busy ? bhttp::status::conflict : bhttp::status::internal_server_error,
                                 kMsgCouldNotProfile + profile.error().message());
  }
  // The wait suspends the coroutine without blocking its thread, so other work there goes on and
  // shows up in the profile.
  asio::steady_timer wait(co_await asio::this_coro::executor, *seconds);
  co_await wait.async_wait(async::use_tuple);
  auto bytes = (*profile)->Stop();
  // Frees the profiler as soon as the bytes are in memory, so the next request need not wait until
  // this response has been sent.
  profile->reset();
  if (!bytes) {
    co_return http::TextResponse(req, bhttp::status::internal_server_error,
                                 "Could not read CPU profile: " + bytes.error().message());
  }
  http::Response res(bhttp::status::ok, req.version());
  res.set(bhttp::field::content_type, "application/octet-stream");
  res.set(bhttp::field::content_disposition, "attachment; filename=\"profile\"");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = std::move(*bytes);
  res.keep_alive(req.keep_alive());
  co_return res;
}

// ---- Symbols ----

// The function symbols of the running executable, from its own ELF symbol table (.symtab), which holds
// the internal functions that the dynamic loader's table (what dladdr sees) leaves out. The file stays
// mapped for the process's life, so the names are views into it; /proc/self/exe is the running inode
// even after the binary on disk was replaced.
class ExecutableSymbols {
 public:
  // The table is built on the first lookup, and the language guarantees a single construction even
  // when several threads arrive together.
  static const ExecutableSymbols& get() {
    static const ExecutableSymbols table;
    return table;
  }

  // The symbol whose range holds addr (a run-time address), when addr lies in the executable.
  std::optional<std::string_view> find(std::uintptr_t addr) const {
    if (addr < lo_ || addr >= hi_ || syms_.empty()) return std::nullopt;
    // Symbol values in the file are relative to the load address, so the bias is taken off before
    // comparing.
    const std::uintptr_t rel = addr - bias_;
    // Finds the first symbol that starts after rel, then steps back one. With symbols at 0x1000
    // (size 0x20) and 0x1040, 0x1010 resolves to the first, while 0x1030 falls in the gap and
    // gives nullopt.
    auto it = std::upper_bound(syms_.begin(), syms_.end(), rel,
                               [](std::uintptr_t a, const Sym& s) { return a < s.start; });
    if (it == syms_.begin()) return std::nullopt;
    --it;
    // A symbol with size 0 is treated as one byte long, so it matches its exact start address and
    // nothing beyond.
    if (rel < it->start + std::max<std::uintptr_t>(it->size, 1)) return it->name;
    return std::nullopt;
  }
  bool contains(std::uintptr_t addr) const { return addr >= lo_ && addr < hi_; }
  bool loaded() const { return !syms_.empty(); }

 private:
  struct Sym {
    std::uintptr_t start;
    std::uintptr_t size;
    std::string_view name;
  };

  ExecutableSymbols() {
    // The first object the loader reports is the executable; its segments bound its addresses.
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* self) -> int {
          auto* t = static_cast<ExecutableSymbols*>(self);
          t->bias_ = info->dlpi_addr;
          t->lo_ = UINTPTR_MAX;
          t->hi_ = 0;
          for (int i = 0; i < info->dlpi_phnum; ++i) {
            const auto& ph = info->dlpi_phdr[i];
            if (ph.p_type != PT_LOAD) continue;
            t->lo_ = std::min<std::uintptr_t>(t->lo_, info->dlpi_addr + ph.p_vaddr);
            t->hi_ = std::max<std::uintptr_t>(t->hi_, info->dlpi_addr + ph.p_vaddr + ph.p_memsz);
          }
          // A nonzero return ends the walk after the first object, so libraries do not overwrite
          // these bounds.
          return 1;
        },
        this);
    // Without a loadable segment the bounds are still inverted; setting both to 0 makes contains
    // false for every address.
    if (lo_ >= hi_) lo_ = hi_ = 0;
    load();
  }

  void load() {
    const int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st{};
    const bool sized = ::fstat(fd, &st) == 0 && st.st_size >= static_cast<off_t>(sizeof(ElfW(Ehdr)));
    void* map = sized ? ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0) : MAP_FAILED;
    ::close(fd);
    if (map == MAP_FAILED) return;
    const auto* base = static_cast<const unsigned char*>(map);
    const auto size = static_cast<std::size_t>(st.st_size);
    // Every offset read from the file is checked against its size: a damaged file yields no symbols.
    auto in = [size](std::size_t off, std::size_t len) { return off <= size && len <= size - off; };

    ElfW(Ehdr) eh;
    // Headers and symbols are copied out with memcpy because offsets in the file need not be
    // aligned for these structs.
    std::memcpy(&eh, base, sizeof eh);
    const bool native = std::memcmp(eh.e_ident, ELFMAG, SELFMAG) == 0 &&
                        eh.e_ident[EI_CLASS] == (sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32) &&
                        eh.e_shentsize == sizeof(ElfW(Shdr)) && in(eh.e_shoff, std::size_t{eh.e_shnum} * sizeof(ElfW(Shdr)));
    if (!native) {
      ::munmap(map, size);
      return;
    }
    auto section = [&](std::size_t i) {
      ElfW(Shdr) sh;
      std::memcpy(&sh, base + eh.e_shoff + i * sizeof(ElfW(Shdr)), sizeof sh);
      return sh;
    };
    for (std::size_t i = 0; i < eh.e_shnum; ++i) {
      const auto sh = section(i);
      // sh_link is the index of the string table that holds this table's names, so it is checked
      // before it is used as a section number.
      if (sh.sh_type != SHT_SYMTAB || sh.sh_entsize != sizeof(ElfW(Sym)) || sh.sh_link >= eh.e_shnum) continue;
      const auto strs = section(sh.sh_link);
      if (!in(sh.sh_offset, sh.sh_size) || !in(strs.sh_offset, strs.sh_size)) continue;
      const char* names = reinterpret_cast<const char*>(base + strs.sh_offset);
      for (std::size_t k = 0; k < sh.sh_size / sizeof(ElfW(Sym)); ++k) {
        ElfW(Sym) sym;
        std::memcpy(&sym, base + sh.sh_offset + k * sizeof(ElfW(Sym)), sizeof sym);
        // Keeps defined functions only: a value of 0 marks a symbol that is imported from
        // elsewhere.
        if (ELF64_ST_TYPE(sym.st_info) != STT_FUNC || sym.st_value == 0 || sym.st_name >= strs.sh_size) continue;
        const std::size_t len = ::strnlen(names + sym.st_name, strs.sh_size - sym.st_name);
        // Drops empty names and names with no NUL inside the string table. In a table of 10 bytes,
        // an unterminated name at 6 has len 4, and 6 + 4 reaches the end.
        if (len == 0 || sym.st_name + len >= strs.sh_size) continue;
        syms_.push_back({sym.st_value, sym.st_size, std::string_view(names + sym.st_name, len)});
      }
    }
    // With no symbols nothing views the mapping, so it can go; once one is stored, the mapping
    // must remain.
    if (syms_.empty()) {
      ::munmap(map, size);
      return;
    }
    // find does a binary search, so the order by start address is required.
    std::sort(syms_.begin(), syms_.end(), [](const Sym& a, const Sym& b) { return a.start < b.start; });
  }

  std::uintptr_t bias_ = 0, lo_ = 0, hi_ = 0;
  std::vector<Sym> syms_;
};

std::optional<std::string> symbolName(std::uintptr_t addr) {
  const auto& exe = ExecutableSymbols::get();
  if (exe.contains(addr) && exe.loaded()) {
    if (auto name = exe.find(addr)) return std::string(*name);
    // A miss in a loaded table is final. dladdr is asked about the executable only when its own
    // table could not be loaded, as with a stripped binary.
    return std::nullopt;
  }
  // Shared libraries: their exported symbols are what the dynamic loader knows.
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(addr), &info) && info.dli_sname && *info.dli_sname &&
      reinterpret_cast<std::uintptr_t>(info.dli_saddr) <= addr) {
    return std::string(info.dli_sname);
  }
  return std::nullopt;
}

// Accepts decimal, or hex after 0x, and the whole word must be a number: "0x1f" and "31" both give
// 31. Zero, overflow, trailing characters and a bare "0x" give nullopt.
std::optional<std::uintptr_t> parseAddress(std::string_view word) {
  int base = 10;
  if (word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X')) {
    word.remove_prefix(2);
    base = 16;
  }
  std::uintptr_t v = 0;
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), v, base);
  if (ec != std::errc() || end != word.data() + word.size() || v == 0) return std::nullopt;
  return v;
}

// ---- Index ----

struct Page {
  const char* name;
  const char* href;
  const char* about;
};

// The links are relative, so they resolve under the index page's own directory. Names must match
// the branches in servePprof, and the text goes into the HTML unescaped. The range and default
// quoted for profile are written by hand, so they have to change together with the constants
// parseProfileSeconds uses.
constexpr Page kPages[] = {
    {"cmdline", "cmdline", "The command line of this process, arguments separated by NUL bytes."},
    {"maps", "maps", "The memory mappings of this process (/proc/self/maps)."},
    {"profile", "profile?seconds=30",
     "CPU profile (gperftools format, all threads). Set the length with the seconds parameter (1 to 3600, "
     "default 30); one profile at a time. Read it with: google-pprof --text BINARY FILE."},
    {"status", "status", "Memory, thread and signal state of this process (/proc/self/status)."},
    {"symbol", "symbol", "Function names of program addresses: symbol?0xADDR+0xADDR."},
};

std::string indexPage() {
  std::string html =
      "<html>\n<head>\n<title>/debug/pprof/</title>\n</head>\n<body>\n/debug/pprof/\n<br>\n<p>Profiles and "
      "process state:</p>\n<table>\n";
  for (const auto& p : kPages) {
    html += "<tr><td><a href=\"";
    html += p.href;
    html += "\">";
    html += p.name;
    html += "</a></td><td>";
    html += p.about;
    html += "</td></tr>\n";
  }
  html += "</table>\n</body>\n</html>\n";
  return html;
}

}  // namespace

// The first matching key wins. A key without '=' gives an empty string, which differs from nullopt
// for an absent key. Splitting comes before decoding, so an encoded '&' or '=' stays part of its
// value: "a=1%262&b=3" gives "1&2" for a.
std::optional<std::string> queryValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const auto eq = pair.find('=');
    if (percentDecode(pair.substr(0, eq)) != key) continue;
    return eq == std::string_view::npos ? std::string() : percentDecode(pair.substr(eq + 1));
  }
  return std::nullopt;
}

base::Result<std::chrono::seconds> parseProfileSeconds(std::string_view query) {
  const auto value = queryValue(query, "seconds");
  // Both a missing parameter and an empty one, as in "seconds=", mean the default length.
  if (!value || value->empty()) return kDefaultProfileSeconds;
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), n);
  // The whole value must be a number in range, so "30s", "0" and "1.5" are refused rather than cut
  // short or clamped.
  if (ec != std::errc() || end != value->data() + value->size() || n < 1 || n > kMaxProfileSeconds) {
    return base::Error(kErrProfileSeconds);
  }
  return std::chrono::seconds(n);
}

// Splits the raw query, because percentDecode would turn the '+' separators into spaces. Words
// that are no address and addresses with no known name are left out, so callers must match results
// by the printed address, not by position.
std::string symbolizeAddresses(std::string_view query) {
  // Tools only ask whether the count is 0 (no symbols) or not; the real number is not known up front.
  std::string out = "num_symbols: 1\n";
  while (!query.empty()) {
    const auto plus = query.find('+');
    const std::string_view word = query.substr(0, plus);
    query = plus == std::string_view::npos ? std::string_view() : query.substr(plus + 1);
    const auto addr = parseAddress(word);
    if (!addr) continue;
    const auto name = symbolName(*addr);
    if (!name) continue;
    // Room for "0x", two digits per address byte and the closing NUL: 2 + 16 + 1 = 19 with 8-byte
    // addresses. Addresses are printed in hex even when they were given in decimal.
    char hex[2 + 2 * sizeof(std::uintptr_t) + 1];
    std::snprintf(hex, sizeof hex, "0x%jx", static_cast<std::uintmax_t>(*addr));
    out += hex;
    out += ' ';
    out += *name;
    out += '\n';
  }
  return out;
}

// Both the request and the text behind name must outlive the coroutine, which holds them by
// reference and view.
asio::awaitable<http::Response> servePprof(const http::Request& req, std::string_view name) {
  if (name.empty()) co_return textOK(req, indexPage(), "text/html; charset=utf-8");
  if (name == "profile") co_return co_await cpuProfile(req);
  if (name == "symbol") co_return textOK(req, symbolizeAddresses(queryOf(req)));
  // The runtime has no execution tracer; the path exists so tools get a plain answer instead of a 404.
  if (name == "trace") co_return http::TextResponse(req, bhttp::status::not_implemented, kMsgNoTraces);

  // The path is picked from fixed strings and never built from name, so a request cannot reach
  // other files.
  const char* file = nullptr;
  if (name == "cmdline") {
    file = "/proc/self/cmdline";
  } else if (name == "status") {
    file = "/proc/self/status";
  } else if (name == "maps") {
    file = "/proc/self/maps";
  } else {
    co_return http::TextResponse(req, bhttp::status::not_found, kMsgUnknownProfile);
  }
  auto text = readFile(file);
  if (!text) co_return http::TextResponse(req, bhttp::status::internal_server_error, "cannot read process state");
  if (name == "cmdline") {
    // The last argument ends in a NUL too; left in place, it would be split off as an extra empty
    // word.
    if (!text->empty() && text->back() == '\0') text->pop_back();
    *text = redactCmdline(*text);
  }
  co_return textOK(req, std::move(*text));
}

}  // namespace sshtunnel::metrics

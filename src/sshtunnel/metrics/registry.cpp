/*
 * Collects metric values from registered collectors and writes them as Prometheus text, and
 * supplies the collector for the process's own figures. Expose calls Gather, which copies the
 * collector list under the registry's lock, lets each collector append its families with that lock
 * released, then sorts labels, samples and families so the output does not depend on registration
 * order. writeText turns the sorted result into lines. Register keeps a new collector's names
 * apart from those already taken, and each CounterVec guards its own series map with a separate
 * mutex.
 */
#include "sshtunnel/metrics/registry.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

namespace sshtunnel::metrics {
namespace {

// The one sample has no labels, so writeText prints it as the bare name and the value, without
// braces.
Family single(const std::string& name, const std::string& help, Type type, double value) {
  Family f{name, help, type, {}};
  f.samples.push_back(Sample{{}, value});
  return f;
}

// Reads to the end of the stream instead of asking for a size first, since files under /proc
// report a size of zero. A file that cannot be opened gives nullopt.
std::optional<std::string> readFile(const char* path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The fields of /proc/self/stat after the command name, which may itself hold spaces and parentheses.
// fields[0] is the state (field 3 in proc(5) numbering).
std::vector<std::string> statFields() {
  std::vector<std::string> fields;
  auto text = readFile("/proc/self/stat");
  if (!text) return fields;
  // The last ')' ends the command name even when the name contains one: for "7 (a) b) R 1" the
  // fields are "R" and "1".
  auto close = text->rfind(')');
  if (close == std::string::npos) return fields;
  std::istringstream rest(text->substr(close + 1));
  for (std::string f; rest >> f;) fields.push_back(std::move(f));
  return fields;
}

// Takes the field number as proc(5) counts it: number 14 is read from fields[11]. A number below 3
// wraps to a huge index and gives nullopt, like one past the end.
std::optional<double> statField(const std::vector<std::string>& fields, std::size_t procNumber) {
  const std::size_t i = procNumber - 3;
  if (i >= fields.size()) return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(fields[i].data(), fields[i].data() + fields[i].size(), v);
  if (ec != std::errc()) return std::nullopt;
  return v;
}

std::optional<double> bootTime() {
  auto text = readFile("/proc/stat");
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("btime ", 0) == 0) return std::strtod(line.c_str() + 6, nullptr);
  }
  return std::nullopt;
}

std::optional<double> openFds() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return std::nullopt;
  double n = 0;
  while (auto* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n;
}

class ProcessCollector : public Collector {
 public:
  ProcessCollector() {
    const auto fields = statFields();
    const auto boot = bootTime();
    const auto start = statField(fields, 22);
    // The kernel gives the start in clock ticks since boot: with btime 1000, 500 ticks and 100
    // ticks a second the result is 1005. It is worked out once, so every scrape repeats the same
    // figure. sysconf returns -1 on failure, which the ticks_ test excludes.
    if (boot && start && ticks_ > 0) start_time_ = *boot + *start / ticks_;
  }

  std::vector<std::string> Names() const override {
    return {"process_cpu_seconds_total", "process_max_fds",           "process_open_fds",
            "process_resident_memory_bytes", "process_start_time_seconds", "process_virtual_memory_bytes"};
  }

  // A figure that cannot be read (no /proc) is left out rather than reported as zero.
  void Collect(std::vector<Family>& out) const override {
    // One read of the file serves the CPU and memory figures below, so they belong to the same
    // moment.
    const auto fields = statFields();
    const auto utime = statField(fields, 14);
    const auto stime = statField(fields, 15);
    if (utime && stime && ticks_ > 0) {
      out.push_back(single("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                           Type::Counter, (*utime + *stime) / ticks_));
    }
    if (auto n = openFds()) {
      out.push_back(single("process_open_fds", "Number of open file descriptors.", Type::Gauge, *n));
    }
    if (rlimit lim{}; ::getrlimit(RLIMIT_NOFILE, &lim) == 0) {
      // The soft limit is the one in force; an unlimited one is shown as -1.
      const double max = lim.rlim_cur == RLIM_INFINITY ? -1 : static_cast<double>(lim.rlim_cur);
      out.push_back(single("process_max_fds", "Maximum number of open file descriptors.", Type::Gauge, max));
    }
    if (auto vsize = statField(fields, 23)) {
      out.push_back(single("process_virtual_memory_bytes", "Virtual memory size in bytes.", Type::Gauge, *vsize));
    }
    // The kernel counts resident memory in pages: 2560 pages of 4096 bytes give 10485760.
    if (auto rss = statField(fields, 24); rss && page_size_ > 0) {
      out.push_back(single("process_resident_memory_bytes", "Resident memory size in bytes.", Type::Gauge,
                           *rss * page_size_));
    }
    if (start_time_) {
      out.push_back(single("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
                           Type::Gauge, *start_time_));
    }
  }

 private:
  const double ticks_ = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double page_size_ = static_cast<double>(::sysconf(_SC_PAGESIZE));
  std::optional<double> start_time_;
};

// Compares label values position by position, so both samples must have their labels in the same
// order; Gather sorts them by name before using this.
bool sampleLess(const Sample& a, const Sample& b) {
  return std::lexicographical_compare(a.labels.begin(), a.labels.end(), b.labels.begin(), b.labels.end(),
                                      [](const auto& x, const auto& y) { return x.second < y.second; });
}

}  // namespace

void Gauge::Collect(std::vector<Family>& out) const { out.push_back(single(name_, help_, Type::Gauge, Value())); }

void GaugeFunc::Collect(std::vector<Family>& out) const { out.push_back(single(name_, help_, Type::Gauge, read_())); }

void Counter::Collect(std::vector<Family>& out) const {
  out.push_back(single(name_, help_, Type::Counter, Value()));
}

// The lock covers only finding or creating the series. The addition follows after its release,
// through a pointer that stays valid because nothing erases from series_. A negative amount is
// refused before a series is made.
bool CounterVec::Add(std::initializer_list<std::string_view> values, double v) {
  if (values.size() != label_names_.size() || v < 0) return false;
  std::atomic<double>* series = nullptr;
  {
    std::vector<std::string> key(values.begin(), values.end());
    std::lock_guard lock(mu_);
    auto& slot = series_[std::move(key)];
    if (!slot) slot = std::make_unique<std::atomic<double>>(0);
    series = slot.get();
  }
  if (v > 0) series->fetch_add(v, std::memory_order_relaxed);
  return true;
}

// A wrong number of values finds nothing, as Add only creates keys with one value per label name.
std::optional<double> CounterVec::Value(std::initializer_list<std::string_view> values) const {
  std::vector<std::string> key(values.begin(), values.end());
  std::lock_guard lock(mu_);
  auto it = series_.find(key);
  if (it == series_.end()) return std::nullopt;
  return it->second->load(std::memory_order_relaxed);
}

// Holding mu_ keeps Add from inserting into the map during the loop, though additions to existing
// series may still land between two loads. With no series yet the family is pushed empty and
// Gather removes it.
void CounterVec::Collect(std::vector<Family>& out) const {
  Family f{name_, help_, Type::Counter, {}};
  std::lock_guard lock(mu_);
  f.samples.reserve(series_.size());
  for (const auto& [values, value] : series_) {
    Sample s;
    for (std::size_t i = 0; i < values.size(); ++i) s.labels.emplace_back(label_names_[i], values[i]);
    s.value = value->load(std::memory_order_relaxed);
    f.samples.push_back(std::move(s));
  }
  out.push_back(std::move(f));
}

std::shared_ptr<Collector> NewProcessCollector() { return std::make_shared<ProcessCollector>(); }

base::Result<void> Registry::Register(std::shared_ptr<Collector> collector) {
  if (!collector) return base::Error("register metrics: no collector");
  auto names = collector->Names();
  std::lock_guard lock(mu_);
  // All names are checked before any is stored, so a refused collector leaves the registry
  // unchanged. One lock spans check and insertion, so two threads cannot both claim a name.
  for (const auto& n : names) {
    if (std::find(names_.begin(), names_.end(), n) != names_.end()) {
      return base::Error("register metrics: duplicate metric name \"" + n + "\"");
    }
  }
  names_.insert(names_.end(), names.begin(), names.end());
  collectors_.push_back(std::move(collector));
  return {};
}

std::vector<Family> Registry::Gather() const {
  std::vector<std::shared_ptr<Collector>> collectors;
  {
    std::lock_guard lock(mu_);
    // The copied pointers fix the set for this pass; a collector registered meanwhile appears in
    // the next one.
    collectors = collectors_;
  }
  // Collect outside the registry's lock: a collector may read a table under that table's own lock.
  std::vector<Family> families;
  for (const auto& c : collectors) c->Collect(families);
  std::erase_if(families, [](const Family& f) { return f.samples.empty(); });
  for (auto& f : families) {
    for (auto& s : f.samples) std::sort(s.labels.begin(), s.labels.end());
    std::sort(f.samples.begin(), f.samples.end(), sampleLess);
  }
  std::sort(families.begin(), families.end(), [](const Family& a, const Family& b) { return a.name < b.name; });
  return families;
}

std::string Registry::Expose() const { return writeText(Gather()); }

// Keeps the order it is given. A labelled sample becomes a line such as
// promhttp_metric_handler_requests_total{code="200"} 3, where escapeLabelValue supplies the
// quotes.
std::string writeText(const std::vector<Family>& families) {
  std::string out;
  for (const auto& f : families) {
    out += "# HELP ";
    out += f.name;
    out += ' ';
    out += escapeHelp(f.help);
    out += "\n# TYPE ";
    out += f.name;
    out += f.type == Type::Counter ? " counter\n" : " gauge\n";
    for (const auto& s : f.samples) {
      out += f.name;
      if (!s.labels.empty()) {
        out += '{';
        for (std::size_t i = 0; i < s.labels.size(); ++i) {
          if (i > 0) out += ',';
          out += s.labels[i].first;
          out += '=';
          out += escapeLabelValue(s.labels[i].second);
        }
        out += '}';
      }
      out += ' ';
      out += formatValue(s.value);
      out += '\n';
    }
  }
  return out;
}

std::string formatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Byte counts and timestamps are integral and read best without an exponent.
  constexpr double kExact = 9007199254740992.0;  // 2^53: every integer up to here is representable
  // The range test also protects the cast: 3.0 is written as "3", while 1e300, integral too, would
  // not fit std::int64_t and goes on to to_chars.
  if (v == std::trunc(v) && std::fabs(v) <= kExact) return std::to_string(static_cast<std::int64_t>(v));
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  // to_chars writes no terminating NUL, so end bounds the string.
  return std::string(buf, end);
}

std::string escapeLabelValue(std::string_view v) {
  std::string out = "\"";
  for (char c : v) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
  out += '"';
  return out;
}

// Double quotes stay as they are because help text is not quoted; a raw line feed would end the
// HELP line early.
std::string escapeHelp(std::string_view v) {
  std::string out;
  for (char c : v) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace sshtunnel::metrics

// A small Prometheus metrics registry: gauges, gauges read at collection, counters and labelled counters,
// written in the text exposition format (version 0.0.4).
//
// Metric objects are changed from any thread with single atomic operations; collection runs concurrently
// with those changes and sees each value as of some moment during the scrape.
#pragma once

#include "base/error.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sshtunnel::metrics {

enum class Type { Counter, Gauge };

struct Sample {
  std::vector<std::pair<std::string, std::string>> labels;  // name, value
  double value = 0;
};

// One metric family as collected: every sample shares the name, help text and type.
struct Family {
  std::string name;
  std::string help;
  Type type = Type::Gauge;
  std::vector<Sample> samples;
};

class Collector {
 public:
  virtual ~Collector() = default;
  // The names of the families this collector produces; a registry refuses a second collector with one of them.
  virtual std::vector<std::string> Names() const = 0;
  // Appends this collector's families. A family without samples is left out of the exposition.
  virtual void Collect(std::vector<Family>& out) const = 0;
};

// A value that goes up and down.
class Gauge : public Collector {
 public:
  Gauge(std::string name, std::string help) : name_(std::move(name)), help_(std::move(help)) {}

  void Set(double v) { value_.store(v, std::memory_order_relaxed); }
  void Add(double v) { value_.fetch_add(v, std::memory_order_relaxed); }
  void Sub(double v) { value_.fetch_sub(v, std::memory_order_relaxed); }
  void Inc() { Add(1); }
  void Dec() { Sub(1); }
  double Value() const { return value_.load(std::memory_order_relaxed); }

  std::vector<std::string> Names() const override { return {name_}; }
  void Collect(std::vector<Family>& out) const override;

 private:
  const std::string name_;
  const std::string help_;
  std::atomic<double> value_{0};
};

// A gauge whose value is computed by its owner at each collection. `read` must be thread-safe and must
// not block on anything a scrape could be waiting for.
class GaugeFunc : public Collector {
 public:
  GaugeFunc(std::string name, std::string help, std::function<double()> read)
      : name_(std::move(name)), help_(std::move(help)), read_(std::move(read)) {}

  std::vector<std::string> Names() const override { return {name_}; }
  void Collect(std::vector<Family>& out) const override;

 private:
  const std::string name_;
  const std::string help_;
  const std::function<double()> read_;
};

// A value that only goes up.
class Counter : public Collector {
 public:
  Counter(std::string name, std::string help) : name_(std::move(name)), help_(std::move(help)) {}

  void Inc() { value_.fetch_add(1, std::memory_order_relaxed); }
  // Negative amounts would break monotonicity and are ignored.
  void Add(double v) {
    if (v > 0) value_.fetch_add(v, std::memory_order_relaxed);
  }
  double Value() const { return value_.load(std::memory_order_relaxed); }

  std::vector<std::string> Names() const override { return {name_}; }
  void Collect(std::vector<Family>& out) const override;

 private:
  const std::string name_;
  const std::string help_;
  std::atomic<double> value_{0};
};

// A counter with one series per combination of label values. A series exists from its first Inc or Add
// (Add with 0 creates it at zero); until then it is absent from the exposition.
class CounterVec : public Collector {
 public:
  CounterVec(std::string name, std::string help, std::vector<std::string> label_names)
      : name_(std::move(name)), help_(std::move(help)), label_names_(std::move(label_names)) {}

  // `values` are given in the order of the label names; a wrong number of values records nothing and
  // returns false.
  bool Add(std::initializer_list<std::string_view> values, double v);
  bool Inc(std::initializer_list<std::string_view> values) { return Add(values, 1); }
  // The series' value, or nothing when it does not exist yet.
  std::optional<double> Value(std::initializer_list<std::string_view> values) const;

  std::vector<std::string> Names() const override { return {name_}; }
  void Collect(std::vector<Family>& out) const override;

 private:
  const std::string name_;
  const std::string help_;
  const std::vector<std::string> label_names_;
  mutable std::mutex mu_;
  // Nodes never move, so an increment needs the lock only to find its series.
  std::map<std::vector<std::string>, std::unique_ptr<std::atomic<double>>> series_;
};

// The metrics about the process itself that Prometheus client libraries export: CPU time, memory, file
// descriptors and start time, read from /proc at each collection.
std::shared_ptr<Collector> NewProcessCollector();

class Registry {
 public:
  // Refuses a collector sharing a family name with one already registered.
  base::Result<void> Register(std::shared_ptr<Collector> collector);

  // Every family with at least one sample, sorted by name; samples sorted by their label values.
  std::vector<Family> Gather() const;
  // Gather() in the text exposition format.
  std::string Expose() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Collector>> collectors_;
  std::vector<std::string> names_;
};

// The text exposition format of already gathered families.
std::string writeText(const std::vector<Family>& families);

// A sample value as Prometheus clients write it: integral values without exponent, others in the shortest
// form that reads back exactly, "+Inf", "-Inf" and "NaN".
std::string formatValue(double v);
// A label value inside double quotes: backslash, double quote and line feed escaped.
std::string escapeLabelValue(std::string_view v);
// A help text: backslash and line feed escaped.
std::string escapeHelp(std::string_view v);

}  // namespace sshtunnel::metrics

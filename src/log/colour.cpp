/*
 * Wraps text in SGR sequences while a process-wide flag, on by default, is set.
 */
#include "log/colour.h"

#include <atomic>
#include <cstdlib>

namespace logging {

namespace {
std::atomic<bool> g_colour{true};
}

void force_colour_from_env() {
  const char* no_colour = std::getenv("NO_COLOR");
  set_colour_enabled(no_colour == nullptr || *no_colour == '\0');
}

// Relaxed order suffices because the flag publishes no other data.
void set_colour_enabled(bool enabled) { g_colour.store(enabled, std::memory_order_relaxed); }
bool colour_enabled() { return g_colour.load(std::memory_order_relaxed); }

std::string colour_line(int attribute, std::string_view text) {
  if (!colour_enabled()) return std::string(text);
  std::string out;
  const std::string attr = std::to_string(attribute);
  // Seven covers the fixed bytes, 2 + 1 + 4: "hi" with attribute 31 takes 2 + 2 + 7 = 11.
  out.reserve(text.size() + attr.size() + 7);
  out += "\x1b[";
  out += attr;
  out += 'm';
  out += text;
  out += "\x1b[0m";
  return out;
}

}  // namespace logging

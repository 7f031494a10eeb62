// Durations as text, in the syntax operators know from Go-style tools: "300ms", "1.5h", "2h45m", "-1.5s".
#pragma once

#include "base/error.h"

#include <chrono>
#include <string_view>

namespace flags {

// An optional sign, then one or more decimal numbers, each with an optional fraction and a unit among
// ns, us, µs, ms, s, m, h; a bare "0" is allowed. Errors read like `time: invalid duration "x"`.
base::Result<std::chrono::nanoseconds> parse_duration(std::string_view text);

}  // namespace flags

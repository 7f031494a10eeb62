// Coloured lines for users' SSH sessions: the SGR start sequence, the text, the reset sequence. Colour is
// on even when our own output is not a terminal (the lines go to a remote terminal); a non-empty NO_COLOR
// environment variable turns it off.
#pragma once

#include <string>
#include <string_view>

namespace logging {

inline constexpr int Red = 31;    // refusals
inline constexpr int Green = 32;  // started forwards

// Reads NO_COLOR (once, at start-up): colour stays on unless it is set and not empty.
void force_colour_from_env();
void set_colour_enabled(bool enabled);
bool colour_enabled();

// "\x1b[<attribute>m" + text + "\x1b[0m", or the text unchanged with colour off.
std::string colour_line(int attribute, std::string_view text);

}  // namespace logging

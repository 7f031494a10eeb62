// Message texts with "%s" places, filled in order: the texts users see are constants written as they
// read, and the values go into them here.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace base {

// `format` with each "%s" replaced by the next value; places without a value stay as they are.
inline std::string Fill(std::string_view format, std::initializer_list<std::string_view> values) {
  std::string out;
  for (std::string_view value : values) {
    const auto at = format.find("%s");
    if (at == std::string_view::npos) break;
    out += format.substr(0, at);
    out += value;
    format.remove_prefix(at + 2);
  }
  out += format;
  return out;
}

}  // namespace base

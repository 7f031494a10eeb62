// The .env file: KEY=VALUE lines read before any setting, so a deployment can keep its settings in a file.
#pragma once

#include "base/error.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace flags {

using EnvAssignments = std::vector<std::pair<std::string, std::string>>;

// One assignment per line with an optional "export " prefix; blank lines and "#" comments are skipped;
// values may be single-quoted (literal), double-quoted (with \n, \t, \", \\ escapes and ${NAME}
// expansion) or bare (a " #" starts a comment, surrounding blanks trimmed). Any malformed line fails the
// whole file.
base::Result<EnvAssignments> parse_dotenv(std::string_view content);

// Adds every variable the file defines and the environment lacks. A missing, unreadable or malformed
// file changes nothing at all.
void load_dotenv(const std::string& path);

}  // namespace flags

/*
 * Reads KEY=VALUE text into ordered pairs and puts them into the process environment. Parsing eats
 * the text from the front, so a quoted value can pull in further lines, and each finished
 * assignment is remembered for expansion by later ones. Nothing reaches the environment until the
 * whole text has parsed. setenv must not race with readers of the environment, so loading belongs
 * before other threads start.
 */
#include "flags/dotenv.h"

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

namespace flags {
namespace {

// Carriage return is included so that files with CRLF line ends parse: "A=1\r" gives "1".
constexpr std::string_view kBlank = " \t\r";

std::string_view trim(std::string_view s) {
  auto b = s.find_first_not_of(kBlank);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(kBlank);
  return s.substr(b, e - b + 1);
}

// A dot is allowed here but ends a bare $NAME in expand, so a.b is reachable only as ${a.b}.
bool valid_key(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
    if (!ok) return false;
  }
  return !(key[0] >= '0' && key[0] <= '9');
}

// ${NAME} and $NAME from the file's earlier assignments, then the environment.
std::string expand(std::string_view s, const std::map<std::string, std::string, std::less<>>& seen) {
  // One pass: substituted text is not scanned again, and a name found nowhere expands to nothing.
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '$' || i + 1 >= s.size()) {
      out.push_back(s[i]);
      continue;
    }
    std::string_view name;
    std::size_t next = i;
    if (s[i + 1] == '{') {
      auto close = s.find('}', i + 2);
      if (close == std::string_view::npos) {
        out.push_back(s[i]);
        continue;
      }
      name = s.substr(i + 2, close - i - 2);
      next = close;
    } else {
      std::size_t j = i + 1;
      while (j < s.size() && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '_')) ++j;
      if (j == i + 1) {
        out.push_back(s[i]);
        continue;
      }
      name = s.substr(i + 1, j - i - 1);
      // The loop's ++i steps past this index: for "$AB/x", j stops at 3, next is 2 and scanning
      // resumes at "/".
      next = j - 1;
    }
    if (auto it = seen.find(name); it != seen.end()) {
      out += it->second;
    } else if (const char* env = std::getenv(std::string(name).c_str())) {
      out += env;
    }
    i = next;
  }
  return out;
}

}  // namespace

base::Result<EnvAssignments> parse_dotenv(std::string_view content) {
  EnvAssignments out;
  std::map<std::string, std::string, std::less<>> seen;
  std::size_t line_no = 0;
  while (!content.empty()) {
    ++line_no;
    auto nl = content.find('\n');
    std::string_view line = content.substr(0, nl);
    content = nl == std::string_view::npos ? std::string_view{} : content.substr(nl + 1);

    line = trim(line);
    if (line.empty() || line[0] == '#') continue;
    if (line.substr(0, 7) == "export " || line.substr(0, 7) == "export\t") line = trim(line.substr(7));

    auto eq = line.find('=');
    // line_no is captured by reference, so an unterminated quote reports the last line read, not
    // the one where it opened.
    auto fail = [&](std::string_view why) {
      return base::Error("line " + std::to_string(line_no) + ": " + std::string(why));
    };
    if (eq == std::string_view::npos) return fail("missing =");
    std::string key(trim(line.substr(0, eq)));
    if (!valid_key(key)) return fail("invalid variable name");
    std::string_view raw = trim(line.substr(eq + 1));

    std::string value;
    if (!raw.empty() && (raw[0] == '"' || raw[0] == '\'')) {
      const char quote = raw[0];
      std::size_t i = 1;
      bool closed = false;
      std::string body;
      // A quoted value may span lines.
      std::string_view rest = raw;
      std::string joined;
      while (true) {
        for (; i < rest.size(); ++i) {
          char c = rest[i];
          if (quote == '"' && c == '\\' && i + 1 < rest.size()) {
            char n = rest[++i];
            switch (n) {
              case 'n': body.push_back('\n'); break;
              case 't': body.push_back('\t'); break;
              case 'r': body.push_back('\r'); break;
              default: body.push_back(n); break;
            }
            continue;
          }
          if (c == quote) {
            closed = true;
            break;
          }
          body.push_back(c);
        }
        if (closed) break;
        if (content.empty()) return fail("unterminated quoted value");
        auto nl2 = content.find('\n');
        // rest views joined, so it must be repointed after this assignment; i then restarts at 0,
        // since only the first line has an opening quote to skip. Continuation lines are not
        // trimmed.
        joined = std::string(content.substr(0, nl2));
        content = nl2 == std::string_view::npos ? std::string_view{} : content.substr(nl2 + 1);
        ++line_no;
        body.push_back('\n');
        rest = joined;
        i = 0;
      }
      std::string_view after = trim(rest.substr(i + 1));
      if (!after.empty() && after[0] != '#') return fail("unexpected text after quoted value");
      value = quote == '"' ? expand(body, seen) : body;
    } else {
      // The space is required: "a#b" stays whole, "a #b" becomes "a".
      if (auto hash = raw.find(" #"); hash != std::string_view::npos) raw = trim(raw.substr(0, hash));
      value = expand(raw, seen);
    }
    // Recorded after expansion, so PATH=$PATH:/x takes the earlier or inherited PATH; copied here
    // because the next line moves value.
    seen[key] = value;
    out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

void load_dotenv(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return;
  auto parsed = parse_dotenv(buf.str());
  if (!parsed) return;
  for (const auto& [key, value] : *parsed) {
    ::setenv(key.c_str(), value.c_str(), /*overwrite=*/0);
  }
}

}  // namespace flags

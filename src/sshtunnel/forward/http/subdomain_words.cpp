#include "sshtunnel/forward/http/subdomain_words.h"

namespace sshtunnel::util {

// Constant-initialised, so it is ready before any other static object could read it.
constexpr std::array<std::string_view, kSubdomainWordCount> subdomainWords = {
#include "sshtunnel/forward/http/subdomain_words.inc"
};

// A generated file with fewer words would leave empty entries at the end.
static_assert(!subdomainWords.back().empty(), "subdomain_words.inc holds fewer words than kSubdomainWordCount");

}  // namespace sshtunnel::util

// Boost.URL is used header-only: its out-of-line definitions are compiled here, once for the whole
// program. No other source file may include <boost/url/src.hpp>.
#include <boost/url/src.hpp>

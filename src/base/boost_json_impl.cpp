// Boost.JSON is used header-only: its out-of-line definitions are compiled here, once for the whole
// program. No other source file may include <boost/json/src.hpp>.
#include <boost/json/src.hpp>

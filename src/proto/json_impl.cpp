// The one translation unit that compiles Boost.JSON's implementation, so the
// library needs no separately built Boost binaries on any platform.
#include <boost/json/src.hpp>

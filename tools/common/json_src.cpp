// Boost.JSON, compiled once for the tools (header-only library, one translation unit).
#include <boost/json/src.hpp>

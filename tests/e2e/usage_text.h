// The usage text every refused command line and failed start-up ends with, byte for byte.
#pragma once

#include <string>

namespace dramlet::e2e {

inline const std::string kUsage =
    "Usage:\n"
    "  Dramlet [flags]\n"
    "\n"
    "Flags:\n"
    "  -h, --help           help for Dramlet\n"
    "      --port int       Port for use when connecting to the local resource\n"
    "      --timeout int    The timeout (in minutes) for reading from the local resources "
    "(default 30)\n"
    "      --token string   The simulation session token\n"
    "  -v, --version        version for Dramlet\n";

}  // namespace dramlet::e2e

// Command-line and start-up helpers shared by the local tools (the simulator and the sample
// resource): long options, numbers, and the ready file that tells scripts where a tool listens.
#pragma once

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace dramlet::tools {

inline Result<int64_t> ParseNumber(const std::string& what, std::string_view text, int64_t min,
                                   int64_t max) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n < min || n > max) {
    return Error(what + ": expected a number from " + std::to_string(min) + " to " +
                 std::to_string(max) + ", got \"" + std::string(text) + "\"");
  }
  return n;
}

// Options given as --name VALUE or --name=VALUE; `flags` take no value. A later option
// replaces an earlier one.
class Args {
 public:
  static Result<Args> Parse(std::span<char*> argv, const std::set<std::string>& valued,
                            const std::set<std::string>& flags) {
    Args args;
    for (size_t i = 0; i < argv.size(); ++i) {
      std::string_view arg = argv[i];
      if (!arg.starts_with("--")) return Error("unexpected argument: " + std::string(arg));
      std::string name(arg.substr(2));
      std::string value;
      bool hasValue = false;
      if (size_t eq = name.find('='); eq != std::string::npos) {
        value = name.substr(eq + 1);
        name.resize(eq);
        hasValue = true;
      }
      if (flags.count(name) != 0) {
        if (hasValue) return Error("--" + name + " takes no value");
        args.values_[name] = "";
      } else if (valued.count(name) != 0) {
        if (!hasValue) {
          if (i + 1 >= argv.size()) return Error("--" + name + " needs a value");
          value = argv[++i];
        }
        args.values_[name] = value;
      } else {
        return Error("unknown option: --" + name);
      }
    }
    return args;
  }

  bool Has(const std::string& name) const { return values_.count(name) != 0; }
  std::string Get(const std::string& name, const std::string& otherwise = "") const {
    auto it = values_.find(name);
    return it == values_.end() ? otherwise : it->second;
  }
  // The option as a whole number within [min, max], or `otherwise` when absent.
  Result<int64_t> Number(const std::string& name, int64_t otherwise, int64_t min,
                         int64_t max) const {
    if (!Has(name)) return otherwise;
    return ParseNumber("--" + name, Get(name), min, max);
  }

 private:
  std::map<std::string, std::string> values_;
};

// Writes "PORT\n" to `path` through a temporary file and a rename, so a reader never sees a
// half-written file.
inline Status WriteReadyFile(const std::string& path, unsigned port) {
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << port << "\n";
    out.close();
    if (!out) return Error("cannot write " + tmp);
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) return Error("cannot rename " + tmp);
  return Ok();
}

}  // namespace dramlet::tools

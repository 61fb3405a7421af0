#include <dlfcn.h>

#include <boost/stacktrace/frame.hpp>
#include <boost/stacktrace/stacktrace.hpp>
#include <charconv>

#include "log/internal/console.h"

namespace dramlet::log::internal {
namespace {

void appendAddress(std::string& out, const void* address) {
  char buf[2 + 16];
  buf[0] = '0';
  buf[1] = 'x';
  const auto r =
      std::to_chars(buf + 2, buf + sizeof buf, reinterpret_cast<std::uintptr_t>(address), 16);
  out.append(buf, r.ptr);
}

}  // namespace

void AppendStackTrace(std::string& out, const void* callSite) {
  const boost::stacktrace::stacktrace trace;
  const auto& frames = trace.as_vector();
  // Frames before the call site are the logger's own (and the capture's).
  std::size_t first = 0;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (frames[i].address() == callSite) {
      first = i;
      break;
    }
  }
  for (std::size_t i = first; i < frames.size(); ++i) {
    // A frame's address is the return address, just after the call: the call itself (and
    // with it the line that made it) is one byte earlier.
    const void* pc = static_cast<const char*>(frames[i].address()) - 1;
    const boost::stacktrace::frame frame(pc);
    if (i != first) out += '\n';
    if (std::string name = frame.name(); !name.empty()) {
      out += name;
    } else {
      appendAddress(out, pc);
    }
    out += "\n\t";
    if (std::string file = frame.source_file(); !file.empty()) {
      out += file;
      out += ':';
      char buf[24];
      const auto r = std::to_chars(buf, buf + sizeof buf, frame.source_line());
      out.append(buf, r.ptr);
    } else if (Dl_info info{}; dladdr(pc, &info) != 0 && info.dli_fname != nullptr) {
      out += info.dli_fname;
    } else {
      out += "??";
    }
  }
}

}  // namespace dramlet::log::internal

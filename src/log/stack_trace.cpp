#include <cxxabi.h>
#include <dlfcn.h>

#include <boost/stacktrace/stacktrace.hpp>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <vector>

#include "log/internal/console.h"

// Frames are captured with Boost.Stacktrace and resolved with the libbacktrace built into its
// backtrace backend, called directly: Boost's own frame lookup keeps only the outermost
// function of an inlined chain (the log call's function vanishes when it was inlined) and
// reads the debug information again in every thread.
extern "C" {
struct backtrace_state;
using backtrace_error_callback = void (*)(void* data, const char* msg, int errnum);
using backtrace_full_callback = int (*)(void* data, std::uintptr_t pc, const char* filename,
                                        int lineno, const char* function);
using backtrace_syminfo_callback = void (*)(void* data, std::uintptr_t pc, const char* symname,
                                            std::uintptr_t symval, std::uintptr_t symsize);
backtrace_state* backtrace_create_state(const char* filename, int threaded,
                                        backtrace_error_callback error_callback, void* data);
int backtrace_pcinfo(backtrace_state* state, std::uintptr_t pc, backtrace_full_callback callback,
                     backtrace_error_callback error_callback, void* data);
int backtrace_syminfo(backtrace_state* state, std::uintptr_t addr,
                      backtrace_syminfo_callback callback, backtrace_error_callback error_callback,
                      void* data);
}

namespace dramlet::log::internal {
namespace {

// The log calls' own functions, inlined into every caller.
constexpr std::string_view kLoggerMethods = "dramlet::log::Logger::";

// One function of a physical frame: the frame's own, or one inlined into it.
struct Entry {
  std::string function;
  std::string file;
  int line = 0;
};

void ignoreError(void*, const char*, int) {}

std::string demangle(const char* name) {
  int status = 0;
  char* plain = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (plain == nullptr) return name;
  std::string out(plain);
  std::free(plain);
  return out;
}

// One libbacktrace state for the process, created on first use (it reads the debug
// information, which takes a noticeable fraction of a second) and used under a lock.
class Symbolizer {
 public:
  // The functions at `pc`, innermost (inlined) first; at least one, maybe unnamed.
  std::vector<Entry> Resolve(std::uintptr_t pc) {
    std::vector<Entry> entries;
    std::lock_guard lock(mu_);
    if (state_ == nullptr) state_ = backtrace_create_state(nullptr, 0, ignoreError, nullptr);
    if (state_ == nullptr) return {Entry{}};
    backtrace_pcinfo(
        state_, pc,
        [](void* data, std::uintptr_t, const char* file, int line, const char* function) {
          auto& out = *static_cast<std::vector<Entry>*>(data);
          if (function != nullptr || file != nullptr) {
            out.push_back({function ? demangle(function) : std::string(), file ? file : "", line});
          }
          return 0;
        },
        ignoreError, &entries);
    // The symbol table names the frame's own function in full ("ns::Type::method(args)");
    // the debug information often only by its short name.
    std::string symbol;
    backtrace_syminfo(
        state_, pc,
        [](void* data, std::uintptr_t, const char* name, std::uintptr_t, std::uintptr_t) {
          if (name != nullptr) *static_cast<std::string*>(data) = demangle(name);
        },
        ignoreError, &symbol);
    if (entries.empty()) entries.emplace_back();
    if (!symbol.empty()) entries.back().function = std::move(symbol);
    return entries;
  }

 private:
  std::mutex mu_;
  backtrace_state* state_ = nullptr;
};

Symbolizer& symbolizer() {
  static auto* s = new Symbolizer;  // never destroyed: records may be written during exit
  return *s;
}

// The function's qualified name without the return type that a template's symbol carries:
// "std::__invoke_impl<...>" of "void std::__invoke_impl<...>(...)".
std::string_view qualifiedName(std::string_view function) {
  constexpr std::string_view kAnonymous = "(anonymous namespace)";
  std::size_t start = 0;
  int depth = 0;
  for (std::size_t i = 0; i < function.size(); ++i) {
    const char c = function[i];
    if (c == '<') {
      ++depth;
    } else if (c == '>') {
      --depth;
    } else if (depth == 0 && c == ' ') {
      start = i + 1;
    } else if (depth == 0 && c == '(') {
      if (function.substr(i).starts_with(kAnonymous)) {
        i += kAnonymous.size() - 1;
        continue;
      }
      return function.substr(start, i - start);
    }
  }
  return function.substr(start);
}

// Frames that only carry a call between two of our own functions: the standard library's
// (std::function's handlers, the invoke helpers, coroutine_handle::resume) and Asio's
// (the scheduler, handler wrappers, the awaitable frames that resume a coroutine). Judged by
// the source file where the debug information names one, otherwise by namespace (inlined
// frames are often named only by their short name: "__invoke_impl", "operator()").
bool isPlumbing(const Entry& e) {
  for (std::string_view dir : {"/usr/include/c++/", "/usr/include/boost/asio/"}) {
    if (e.file.starts_with(dir)) return true;
  }
  const std::string_view name = qualifiedName(e.function);
  for (std::string_view ns : {"std::", "__gnu_cxx::", "boost::asio::"}) {
    if (name.starts_with(ns)) return true;
  }
  return false;
}

// g++ names the body of a coroutine after its frame type: "ns::f(ns::f(int)::_ZN...Frame*)
// [clone .actor]". The reader's name for it is the inner "ns::f(int)".
void plainCoroutineName(std::string& function) {
  constexpr std::string_view kActor = " [clone .actor]";
  if (!std::string_view(function).ends_with(kActor)) return;
  const std::size_t frame = function.rfind("::_Z");
  if (frame == std::string::npos) return;
  // The outer name ends at the "(" after which the same name is spelt again.
  for (std::size_t open = function.find('('); open < frame; open = function.find('(', open + 1)) {
    if (function.compare(open + 1, open, function, 0, open) == 0) {
      function = function.substr(open + 1, frame - open - 1);
      return;
    }
  }
}

}  // namespace

std::string ReadableFunctionName(std::string_view function) {
  constexpr std::string_view kAnonymous = "(anonymous namespace)";
  constexpr std::string_view kOperator = "operator";
  std::string out;
  int angles = 0;
  int parens = 0;
  bool afterParameters = false;  // a top-level parameter list has been passed
  for (std::size_t i = 0; i < function.size(); ++i) {
    const char c = function[i];
    const std::string_view rest = function.substr(i);
    if (angles == 0 && parens == 0) {
      if (rest.starts_with(kAnonymous)) {
        out += kAnonymous;
        i += kAnonymous.size() - 1;
        continue;
      }
      if (rest.starts_with(kOperator) && (out.empty() || out.back() == ':')) {
        // The operator's own symbol is part of the name: "operator()", "operator<<".
        out += kOperator;
        i += kOperator.size();
        if (function.substr(i).starts_with("()")) {
          out += "()";
          ++i;
        } else {
          while (i < function.size() &&
                 std::string_view("<>=!+-*/%&|^~[],").find(function[i]) != std::string_view::npos) {
            out += function[i++];
          }
          --i;
        }
        continue;
      }
      if (c == ' ') {
        // Before the name, a template function's return type; after it, " const" or
        // " [clone .cold]".
        if (afterParameters) break;
        out.clear();
        continue;
      }
    }
    if (c == '<') {
      ++angles;
    } else if (c == '>' && angles > 0) {
      --angles;
    } else if (c == '(') {
      ++parens;
    } else if (c == ')' && parens > 0) {
      if (--parens == 0 && angles == 0) afterParameters = true;
    } else if (angles == 0 && parens == 0) {
      out += c;
    }
  }
  return out;
}

namespace {

std::string hexText(std::uintptr_t value) {
  char buf[2 + 16] = {'0', 'x'};
  const auto r = std::to_chars(buf + 2, buf + sizeof buf, value, 16);
  return std::string(buf, r.ptr);
}

// A frame without a name (a stripped binary, a library without symbols) is shown by its
// address within its object file, which `addr2line -e` resolves against an unstripped copy.
StackFrame frameOf(const Entry& e, std::uintptr_t pc) {
  Dl_info info{};
  // NOLINTNEXTLINE(performance-no-int-to-ptr): a program counter is an address.
  const bool located = e.file.empty() && dladdr(reinterpret_cast<void*>(pc), &info) != 0 &&
                       info.dli_fname != nullptr;
  StackFrame frame;
  if (!e.function.empty()) {
    frame.function = ReadableFunctionName(e.function);
  } else {
    frame.function = hexText(located ? pc - reinterpret_cast<std::uintptr_t>(info.dli_fbase) : pc);
  }
  if (!e.file.empty()) {
    frame.file = e.file;
    frame.line = e.line;
  } else {
    frame.file = located ? info.dli_fname : "??";
  }
  return frame;
}

}  // namespace

std::vector<StackFrame> CaptureStack(const void* callSite) {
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
  std::vector<StackFrame> out;
  bool reachedMain = false;
  for (std::size_t i = first; i < frames.size() && !reachedMain; ++i) {
    // A frame's address is the return address, just after the call: the call itself (and
    // with it the line that made it) is one byte earlier.
    const auto pc = reinterpret_cast<std::uintptr_t>(frames[i].address()) - 1;
    for (Entry& e : symbolizer().Resolve(pc)) {
      if (i == first && e.function.starts_with(kLoggerMethods)) continue;
      if (isPlumbing(e)) continue;
      plainCoroutineName(e.function);
      out.push_back(frameOf(e, pc));
      // What runs the program before main is the C library's, never ours.
      if (e.function == "main") {
        reachedMain = true;
        break;
      }
    }
  }
  return out;
}

void AppendStackTrace(std::string& out, const void* callSite) {
  bool any = false;
  for (const StackFrame& frame : CaptureStack(callSite)) {
    if (any) out += '\n';
    any = true;
    out += frame.function;
    out += "\n\t";
    out += frame.file;
    // A source file shows its line; an object file (or "??") has none.
    if (frame.line != 0) {
      out += ':';
      char buf[12];
      const auto r = std::to_chars(buf, buf + sizeof buf, frame.line);
      out.append(buf, r.ptr);
    }
  }
}

}  // namespace dramlet::log::internal

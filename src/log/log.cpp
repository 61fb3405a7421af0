#include "log/log.h"

#include <unistd.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "log/internal/console.h"

namespace dramlet::log {
namespace {

class DiscardLogger final : public Logger {
 public:
  constexpr DiscardLogger() = default;

 private:
  void write(Level, std::string_view, Fields, Caller) const override {}
};

constinit const DiscardLogger kDiscard;
constinit std::atomic<const Logger*> structured{&kDiscard};
constinit std::atomic<const Logger*> convenience{&kDiscard};

// Every installed logger stays alive to the end of the process: a handle read by another
// thread must never dangle, even if a logger were installed twice.
std::mutex installedMu;
std::vector<std::shared_ptr<Logger>>& installed() {
  static auto* loggers = new std::vector<std::shared_ptr<Logger>>;
  return *loggers;
}

}  // namespace

Result<Format> ParseFormat(std::string_view name) {
  if (name == "console") return Format::kConsole;
  if (name == "json") return Format::kJson;
  return Error("must be \"console\" or \"json\"");
}

Result<std::shared_ptr<Logger>> buildLogger(bool debug, Format format) {
  static const internal::SystemClock clock;
  return internal::newConsoleLogger(debug ? Level::kDebug : Level::kInfo, clock, STDERR_FILENO,
                                    STDERR_FILENO, format);
}

void installLogger(std::shared_ptr<Logger> logger) {
  if (logger == nullptr) return;
  const Logger* p = logger.get();
  {
    std::lock_guard lock(installedMu);
    installed().push_back(std::move(logger));
  }
  // Both handles report the log call's own place as the caller (captured at the call), so
  // one logger serves as the structured handle and as the convenience handle.
  structured.store(p, std::memory_order_release);
  convenience.store(p, std::memory_order_release);
}

LoopAttachment::LoopAttachment(boost::asio::io_context& loop) { Structured().AttachLoop(&loop); }

LoopAttachment::~LoopAttachment() { Structured().AttachLoop(nullptr); }

const Logger& Structured() { return *structured.load(std::memory_order_acquire); }
const Logger& Convenience() { return *convenience.load(std::memory_order_acquire); }

}  // namespace dramlet::log

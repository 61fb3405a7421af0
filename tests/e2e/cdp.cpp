/*
 * Starts a headless browser, learns its DevTools address from its log, and turns asynchronous
 * WebSocket exchanges into blocking calls that tests can make from one thread. A command passes
 * from Page through Cdp::Call, which writes it as JSON and has drive() run the exchange coroutine
 * on the connection's io_context until the matching answer or the limit. Coroutine and caller
 * share an Outcome, and a lost connection is remembered in broken_, which refuses later calls. The
 * order is Browser::Start, Cdp::Connect with its DevToolsUrl(), then OpenPage; the Cdp must
 * outlive its pages, as they hold a reference to it.
 */
#include "cdp.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <variant>

#include "common/wait_exit.h"
#include "ws/ws.h"

extern char** environ;

namespace dramlet::e2e {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Time allowed past a call's own limit for the loop to hand back the call's end.
constexpr auto kSlack = 3s;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The result points into the strings' own buffers, so `strings` must stay alive and unchanged
// while it is used. The closing null pointer is how posix_spawn finds the end of argv and envp.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// The parent's environment without proxies, with HOME, TMPDIR and the XDG folders in `dir`:
// nothing the browser writes lands outside it.
std::vector<std::string> browserEnvironment(const std::string& dir) {
  const std::vector<std::pair<std::string, std::string>> set = {
      {"HOME", dir},
      {"TMPDIR", dir},
      {"XDG_CONFIG_HOME", dir + "/.config"},
      {"XDG_CACHE_HOME", dir + "/.cache"},
      {"XDG_RUNTIME_DIR", dir},
  };
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    // Proxy variables occur in both cases, so http_proxy and HTTP_PROXY are both dropped by the
    // upper-case suffix test. The names in `set` are compared exactly as written.
    std::string upper = name;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    bool replaced = upper.ends_with("_PROXY");
    for (const auto& [n, v] : set) replaced = replaced || n == name;
    if (!replaced) env.push_back(entry);
  }
  // Added only after the inherited entries of the same names were left out, so that no name
  // appears twice with two values.
  for (const auto& [n, v] : set) env.push_back(n + "=" + v);
  return env;
}

std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// These are failures of a script whose page was replaced under it, known only by their text.
// Evaluate tries again on them; other failures are returned at once.
bool isRetryable(const std::string& text) {
  return text.find("Execution context was destroyed") != std::string::npos ||
         text.find("Cannot find default execution context") != std::string::npos ||
         text.find("Cannot find context with specified id") != std::string::npos;
}

}  // namespace

// WaitFor and Click paste the result into scripts. The quotes come with it, and a quote inside
// `text` is escaped, so a selector such as a[href="x"] cannot end the literal early.
std::string JsString(std::string_view text) {
  std::string out;
  json::AppendString(out, text, json::Mode::kPlain);
  return out;
}

std::string ToJson(const json::Value& v) {
  std::string out;
  if (!json::AppendValue(out, v, json::Mode::kPlain).ok()) return "(not writable as JSON)";
  return out;
}

// The pointer leads into `v` itself, so it holds only while that value lives unchanged. Copy what
// has to outlast it.
const json::Value* Member(const json::Value& v, std::string_view key) {
  const auto* object = std::get_if<json::Object>(&v.get());
  if (object == nullptr) return nullptr;
  const auto at = object->find(key);
  return at == object->end() ? nullptr : &at->second;
}

// Accepts null so that it can be wrapped directly around Member(): a missing member and one of
// another type both come out as an empty string.
std::string StringOf(const json::Value* v) {
  if (v == nullptr) return "";
  const auto* s = std::get_if<std::string>(&v->get());
  return s == nullptr ? "" : *s;
}

// --- Browser ------------------------------------------------------------------------------

Result<std::unique_ptr<Browser>> Browser::Start(const std::string& binary,
                                                const std::vector<std::string>& extraArgs,
                                                Duration limit) {
  // Owned from the start, so each early return below runs the destructor, which ends whatever was
  // started and removes the folder.
  std::unique_ptr<Browser> b(new Browser());
  std::string pattern =
      (std::filesystem::temp_directory_path() / "dramlet-browser-XXXXXX").string();
  // mkdtemp writes the chosen name over the XXXXXX in place. dir_ is set only after it succeeds,
  // so a failure leaves nothing for the destructor to remove.
  if (mkdtemp(pattern.data()) == nullptr) {
    return Error(std::string("mkdtemp: ") + std::strerror(errno));
  }
  b->dir_ = pattern;
  const std::string log = b->dir_ + "/browser.log";

  // Debugging port 0 lets the browser pick a free port, which is why the address has to be read
  // back from its log below.
  std::vector<std::string> args = {
      binary,
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--user-data-dir=" + b->dir_ + "/profile",
      "--remote-debugging-port=0",
  };
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  args.push_back("about:blank");
  std::vector<std::string> env = browserEnvironment(b->dir_);
  // From here on args and env must not change: argv and envp point into their strings.
  std::vector<char*> argv = pointers(args);
  std::vector<char*> envp = pointers(env);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Standard error shares the open file of standard output, and with it the write position, so
  // neither overwrites the other's text.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A group of its own, so that its helpers (zygote, renderers) can be ended with it.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 means a new group numbered like the child's pid, so -pid_ addresses the whole group
  // later.
  posix_spawnattr_setpgroup(&attr, 0);
  const int rc = posix_spawn(&b->pid_, binary.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns its error instead of setting errno. Setting pid_ back to -1 keeps the
  // destructor from signalling a process that was never started.
  if (rc != 0) {
    b->pid_ = -1;
    return Error("cannot start " + binary + ": " + std::strerror(rc));
  }

  constexpr std::string_view kListening = "DevTools listening on ";
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const std::string out = readFile(log);
    const std::size_t at = out.find(kListening);
    if (at != std::string::npos) {
      const std::size_t end = out.find('\n', at);
      // The log may be read while the line is half written, so the address is taken only once its
      // newline is there. With the 22-character prefix at 1 and the newline at 60, the address
      // starts at 23 and is 60 - 1 - 22 = 37 characters long.
      if (end != std::string::npos) {
        b->devtools_ = out.substr(at + kListening.size(), end - at - kListening.size());
        return b;
      }
    }
    int status = 0;
    // This waitpid collects the child, so reaped_ has to be set: the pid no longer belongs to it
    // and must not be waited for again.
    if (waitpid(b->pid_, &status, WNOHANG) == b->pid_) {
      b->reaped_ = true;
      return Error("the browser ended before it listened (status " + std::to_string(status) +
                   "):\n" + out);
    }
    if (Clock::now() >= deadline) {
      return Error("the browser did not say where DevTools listens within " +
                   std::to_string(limit.count()) + " ms:\n" + out);
    }
    std::this_thread::sleep_for(50ms);
  }
}

std::string Browser::Output() const { return readFile(dir_ + "/browser.log"); }

bool Browser::WaitExit(Duration limit) {
  // With no process, or one already collected, there is nothing to wait for, and that counts as
  // ended.
  if (pid_ <= 0 || reaped_) return true;
  // ECHILD means that the pid is no longer a child to be waited for, so it too counts as ended.
  if (dramlet::testing::WaitExit(pid_, limit) ||
      (waitpid(pid_, nullptr, WNOHANG) < 0 && errno == ECHILD)) {
    reaped_ = true;
  }
  return reaped_;
}

Browser::~Browser() {
  if (pid_ > 0) {
    if (!reaped_) {
      // Only the browser itself gets SIGTERM, so that it can shut its helpers down in order. The
      // group is killed if that takes more than 5 s.
      kill(pid_, SIGTERM);
      if (!WaitExit(5s)) {
        kill(-pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        reaped_ = true;
      }
    }
    // Helpers that outlived the browser: the group id stays theirs while any is left.
    kill(-pid_, SIGKILL);
    // Signal 0 only asks whether the group still exists. Waiting up to 100 * 20 ms = 2 s lets the
    // helpers go before the folder they may write to is removed.
    for (int i = 0; i < 100 && kill(-pid_, 0) == 0; ++i) std::this_thread::sleep_for(20ms);
  }
  std::error_code ignored;
  // The error_code overload reports failure without throwing, as a destructor must not let an
  // exception out.
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
}

// --- Cdp ----------------------------------------------------------------------------------

namespace {

// What one synchronous call came to, filled by the coroutine that carries it out.
struct Outcome {
  bool done = false;
  std::optional<json::Value> result;
  std::string failure;
  bool connectionLost = false;     // the connection cannot be used again
  std::unique_ptr<ws::Conn> conn;  // Connect's
};

// Runs `task` on `io` until it has set out->done or `limit` has passed.
void drive(asio::io_context& io, asio::awaitable<void> task, const std::shared_ptr<Outcome>& out,
           Clock::duration limit) {
  // The previous run ended by stop() or by running out of work; without restart() run_for would
  // return at once.
  io.restart();
  asio::co_spawn(io, std::move(task), [out, &io](std::exception_ptr e) {
    if (e && !out->done) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        out->failure = std::string("exception: ") + x.what();
      } catch (...) {
        out->failure = "exception";
      }
      out->connectionLost = true;
    }
    out->done = true;
    // Ends run_for as soon as the task is over instead of at the limit. If the limit comes first,
    // `done` stays false and the task stays suspended.
    io.stop();
  });
  io.run_for(limit);
}

asio::awaitable<void> dial(std::string url, Duration limit, std::shared_ptr<Outcome> out) {
  ws::DialOptions options;
  options.handshakeTimeout = limit;
  // Hides the environment from the dialer, so that no proxy variable can take effect.
  options.getenv = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  ws::HandshakeAnswer refusal;
  options.refusal = &refusal;
  auto dialed = co_await ws::Dial(std::move(url), std::move(options));
  if (!dialed) {
    out->failure = dialed.error().Text();
    if (refusal.statusCode != 0) {
      out->failure += " (" + std::to_string(refusal.statusCode) + ": " + refusal.body + ")";
    }
    co_return;
  }
  out->conn = std::move(*dialed);
}

// Everything but the connection is taken by value, since the coroutine can outlast the call that
// started it.
asio::awaitable<void> exchange(ws::Conn& conn, std::string message, double id, std::string method,
                               ws::TimePoint deadline, std::shared_ptr<Outcome> out) {
  conn.SetWriteDeadline(deadline);
  const Status written = co_await conn.WriteMessage(ws::Opcode::kText, message);
  if (!written.ok()) {
    out->failure = method + ": " + written.error().Text();
    out->connectionLost = true;
    co_return;
  }
  // The deadline is a point in time set once for all reads, so a stream of events cannot prolong
  // the call.
  conn.SetReadDeadline(deadline);
  for (;;) {
    Result<ws::Message> read = co_await conn.ReadMessage();
    if (read.ok()) {
      Result<json::Value> v = json::ReadValue(read->data);
      if (!v) continue;
      const json::Value* got = Member(*v, "id");
      const double* gotId = got == nullptr ? nullptr : std::get_if<double>(&got->get());
      if (gotId == nullptr || *gotId != id) continue;  // an event, or an older answer
      // An error answer leaves connectionLost false: the command failed, but the connection can
      // carry the next one.
      if (const json::Value* error = Member(*v, "error")) {
        std::string code;
        if (const json::Value* c = Member(*error, "code")) code = " (" + ToJson(*c) + ")";
        out->failure = method + ": " + StringOf(Member(*error, "message")) + code;
        co_return;
      }
      const json::Value* result = Member(*v, "result");
      // An answer without a result becomes an empty object, so that Call can take a missing
      // `result` as failure.
      out->result = result == nullptr ? json::Value(json::Object{}) : *result;
      co_return;
    }
    out->connectionLost = true;
    out->failure = method + ": " + read.error().Text();
    co_return;
  }
}

}  // namespace

Result<std::unique_ptr<Cdp>> Cdp::Connect(const std::string& url, Duration limit) {
  std::unique_ptr<Cdp> cdp(new Cdp());
  auto out = std::make_shared<Outcome>();
  // The dial has `limit` itself and the loop 3 s more, so a time-out normally arrives with the
  // dialer's own reason: with 10 s, drive gives up after 13 s.
  drive(cdp->io_, dial(url, limit, out), out, limit + kSlack);
  if (!out->done) return Error("DevTools connection to " + url + ": no end within the limit");
  if (!out->conn) return Error("DevTools connection to " + url + ": " + out->failure);
  cdp->conn_ = std::move(out->conn);
  return cdp;
}

Cdp::~Cdp() {
  // A read may still be pending after a time-out; the Conn allows its destruction then, and
  // the io_context's end destroys what is left of the coroutine.
  if (conn_ && broken_.empty()) {
    auto out = std::make_shared<Outcome>();
    // The lambda gets what it needs as parameters, which live in the coroutine's frame. Captures
    // would die with the temporary closure while the coroutine might still be suspended.
    drive(
        io_,
        [](ws::Conn& c, std::shared_ptr<Outcome> o) -> asio::awaitable<void> {
          co_await c.Close();
          o->done = true;
        }(*conn_, out),
        out, 6s);
  }
  conn_.reset();
}

Result<json::Value> Cdp::Call(std::string_view method, json::Object params,
                              const std::string& session, Duration limit) {
  if (!broken_.empty()) return Error(std::string(method) + ": the connection is gone: " + broken_);
  // Ids only grow, so an answer to another command is never taken for this one's. JSON numbers are
  // read as double, hence the type.
  const double id = static_cast<double>(nextId_++);
  json::Object message{{"id", json::Value(id)},
                       {"method", json::Value(std::string(method))},
                       {"params", json::Value(std::move(params))}};
  if (!session.empty()) message.insert_or_assign("sessionId", json::Value(session));
  std::string text;
  if (const Status s = json::AppendValue(text, json::Value(std::move(message)), json::Mode::kPlain);
      !s.ok()) {
    return Error(std::string(method) + ": " + s.error().Text());
  }
  auto out = std::make_shared<Outcome>();
  drive(io_, exchange(*conn_, std::move(text), id, std::string(method), Clock::now() + limit, out),
        out, limit + kSlack);
  // The exchange may still be reading from the connection, so no other can be started on it;
  // broken_ makes later calls fail with this reason.
  if (!out->done) {
    broken_ =
        std::string(method) + " had no answer within " + std::to_string(limit.count()) + " ms";
    return Error(broken_);
  }
  if (out->connectionLost) broken_ = out->failure;
  if (!out->result) return Error(out->failure);
  return std::move(*out->result);
}

Result<std::unique_ptr<Page>> Cdp::OpenPage(const std::string& url, Duration limit) {
  const auto deadline = Clock::now() + limit;
  // One limit is shared by all the steps: if creating the tab takes 2 s of 10 s, attaching gets
  // about 8 s. The floor of 1 ms keeps a late step from getting a zero or negative limit.
  const auto left = [&] {
    return std::max(Duration(1), std::chrono::duration_cast<Duration>(deadline - Clock::now()));
  };
  Result<json::Value> created =
      Call("Target.createTarget", {{"url", json::Value(url)}}, {}, left());
  if (!created) return created.error();
  const std::string targetId = StringOf(Member(*created, "targetId"));
  if (targetId.empty()) return Error("Target.createTarget: no targetId in " + ToJson(*created));
  Result<json::Value> attached =
      Call("Target.attachToTarget",
           {{"targetId", json::Value(targetId)}, {"flatten", json::Value(true)}}, {}, left());
  if (!attached) return attached.error();
  const std::string sessionId = StringOf(Member(*attached, "sessionId"));
  if (sessionId.empty())
    return Error("Target.attachToTarget: no sessionId in " + ToJson(*attached));
  auto page = std::make_unique<Page>(*this, targetId, sessionId);
  // A new tab can first show a blank document that is already complete, so readyState alone could
  // be true before `url` has begun to load.
  Result<json::Value> loaded = page->WaitFor(
      "location.href !== 'about:blank' && document.readyState === 'complete'", left());
  if (!loaded) return Error("loading " + url + ": " + loaded.error().Text());
  return page;
}

void Cdp::CloseBrowser() {
  // The answer is ignored, because the browser may drop the connection before sending it. Setting
  // broken_ then also spares the destructor the closing handshake.
  if (broken_.empty()) (void)Call("Browser.close", {}, {}, Duration(3000));
  broken_ = "the browser was closed";
}

// --- Page ---------------------------------------------------------------------------------

Result<json::Value> Page::Evaluate(std::string_view expression, Duration limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const auto left =
        std::max(Duration(1), std::chrono::duration_cast<Duration>(deadline - Clock::now()));
    Result<json::Value> r = Call("Runtime.evaluate",
                                 {{"expression", json::Value(std::string(expression))},
                                  {"awaitPromise", json::Value(true)},
                                  {"returnByValue", json::Value(true)}},
                                 left);
    std::string failure;
    if (!r) {
      failure = r.error().Text();
    } else if (const json::Value* details = Member(*r, "exceptionDetails")) {
      std::string text;
      // A thrown Error has a description, whose first line is kept and whose stack is dropped; a
      // thrown string has only a value, so throw 'x' gives "page: x".
      if (const json::Value* e = Member(*details, "exception")) {
        text = StringOf(Member(*e, "description"));
        if (text.empty()) text = StringOf(Member(*e, "value"));
      }
      if (text.empty()) text = StringOf(Member(*details, "text"));
      failure = "page: " + firstLine(text);
    } else {
      const json::Value* result = Member(*r, "result");
      const json::Value* value = result == nullptr ? nullptr : Member(*result, "value");
      // An expression that gives undefined has no value member and comes back as a default
      // json::Value, not as an error.
      return value == nullptr ? json::Value() : *value;
    }
    // Tries again only if time is left after the pause; otherwise the last failure is returned.
    if (!isRetryable(failure) || Clock::now() + 100ms >= deadline) return Error(failure);
    std::this_thread::sleep_for(100ms);
  }
}

Result<json::Value> Page::WaitFor(std::string_view condition, Duration limit) {
  const std::string ms = std::to_string(limit.count());
  // `condition` goes in twice: as code in parentheses, so it must be an expression, and as a
  // quoted literal for the message. It is not awaited, so a promise would count as truthy at once.
  const std::string script =
      "(async () => {\n"
      "  const until = Date.now() + " +
      ms +
      ";\n"
      "  let last = '';\n"
      "  for (;;) {\n"
      "    try { const v = (" +
      std::string(condition) +
      "); if (v) return v; }\n"
      "    catch (e) { last = String(e); }\n"
      "    if (Date.now() >= until) throw new Error('timed out after " +
      ms + " ms waiting for ' + " + JsString(condition) +
      " + (last ? ' (' + last + ')' : ''));\n"
      "    await new Promise((r) => setTimeout(r, 50));\n"
      "  }\n"
      "})()";
  // The extra 5 s let the script report its own time-out first. If a navigation ends it 4 s into a
  // limit of 10 s, the new script runs until 14 s, still within the 15 s given here.
  return Evaluate(script, limit + Duration(5000));
}

Status Page::Click(std::string_view selector, Duration limit) {
  // Looks once and does not wait, so use WaitFor first for an element that appears later. A
  // malformed selector throws in the page and comes back as a "page:" error.
  Result<json::Value> clicked =
      Evaluate("(() => { const e = document.querySelector(" + JsString(selector) +
                   "); if (!e) return false; e.click(); return true; })()",
               limit);
  if (!clicked) return clicked.error();
  if (*clicked != json::Value(true)) return Error("no element matches " + std::string(selector));
  return Ok();
}

}  // namespace dramlet::e2e

#include "web/handler.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
#include <string_view>
#include <utility>

#include "base/text.h"
#include "log/log.h"
#include "net/address.h"
#include "web/internal/session.h"

namespace dramlet::web {
namespace {

namespace asio = boost::asio;

Error simulatorPathError(std::string_view simulator, std::string_view reason) {
  return Error::Wrap("failed to parse the simulator path: ",
                     Error("parse " + text::Quote(simulator) + ": " + std::string(reason)));
}

Error connectError(Error dialError) {
  return Error::Wrap("failed to connect to the simulator: ", std::move(dialError));
}

// Only the host and port of the simulator's address are kept; the scheme follows UseWss.
Result<std::string> connectionUrl(const options::GlobalOptions& options) {
  auto simulator = net::AuthorityOf(options.Simulator);
  if (!simulator) return simulatorPathError(options.Simulator, "invalid URL syntax");
  std::string url = options.UseWss ? "wss://" : "ws://";
  url += *simulator;
  url += text::EscapePath("/v1/simulator/" + options.SessionToken + "/clientconnections");
  return url;
}

// The failure a task ended with, when it threw instead of returning (out of memory, say).
Error taskFailure(const std::exception_ptr& thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const std::exception& e) {
    return Error("the session failed: " + std::string(e.what()));
  } catch (...) {
    return Error("the session failed");
  }
}

// The session's two tasks, runSession and the reader it starts: the loop stops once both have
// ended, even if it carries other work. A task that throws stops the loop at once, with its
// failure kept: nothing is thrown out of the loop.
struct Tasks {
  asio::io_context& loop;
  int running = 1;
  std::optional<Error> failure;
  // The completion of a task's co_spawn.
  auto Completion() {
    return [this](const std::exception_ptr& thrown) {
      if (thrown && !failure) {
        failure = taskFailure(thrown);
        loop.stop();
      }
      if (--running == 0) loop.stop();
    };
  }
};

// Leaves its result in `status`: the error of a session that could not be opened, or success
// once it has ended.
asio::awaitable<void> runSession(const WebHandler& handler, std::string url,
                                 std::unique_ptr<ws::Conn>& conn,
                                 std::unique_ptr<internal::websocketClient>& client,
                                 std::optional<Status>& status, Tasks& tasks) {
  ws::HandshakeAnswer refusal;
  ws::DialOptions options;
  options.refusal = &refusal;
  auto dialed = co_await handler.dial(std::move(url), std::move(options));
  if (!dialed) {
    if (refusal.statusCode != 0) {
      const std::string_view body = std::string_view(refusal.body).substr(0, ws::kMaxRefusalBody);
      log::Structured().Error(
          "unable to make a websocket connection",
          {log::Int("statusCode", refusal.statusCode), log::Text("body", body)});
    }
    status.emplace(connectError(std::move(dialed).error()));
    co_return;
  }
  conn = std::move(*dialed);

  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  client = std::make_unique<internal::websocketClient>(executor, handler.activityRunner,
                                                       handler.GlobalOptions, conn.get());
  client->recorder = handler.recorder;
  log::Structured().Info("successfully connected to simulation");

  ++tasks.running;
  asio::co_spawn(executor, client->readMessages(), tasks.Completion());
  co_await client->writeMessages();
  // Nothing reads the queue any more, and nothing is recorded after this: a late response must
  // not reach this loop.
  client->endSession();
  // The reader's pending read fails once the connection is closed, and the loop ends with it.
  co_await conn->Close();
  status.emplace(Ok());
}

}  // namespace

WebHandler::WebHandler(const options::GlobalOptions* GlobalOptions,
                       domain::ActivityRunner* activityRunner)
    : GlobalOptions(GlobalOptions),
      activityRunner(activityRunner),
      dial([](std::string url, ws::DialOptions options) {
        return ws::Dial(std::move(url), std::move(options));
      }) {}

Status WebHandler::ProcessSimulatorMessages() {
  Result<std::string> url = connectionUrl(*GlobalOptions);
  if (!url.ok()) return std::move(url).error();

  // The session's state lives until the loop stops, that is until the reader too has ended. A
  // loop of its own outlives that state: the connection's and the client's timers are cancelled
  // on its services, and only then does it destroy whatever a task that threw left pending.
  std::optional<asio::io_context> ownLoop;
  asio::io_context& io = loop != nullptr ? *loop : ownLoop.emplace(1);
  std::unique_ptr<ws::Conn> conn;
  std::unique_ptr<internal::websocketClient> client;
  std::optional<Status> status;
  Tasks tasks{io, 1, std::nullopt};
  asio::co_spawn(io, runSession(*this, std::move(url).value(), conn, client, status, tasks),
                 tasks.Completion());
  io.restart();
  io.run();
  if (tasks.failure) return std::move(*tasks.failure);
  // The loop stopped before the session had a result: someone else stopped it.
  if (!status) return Error("the session was stopped before it ended");
  return std::move(*status);
}

}  // namespace dramlet::web

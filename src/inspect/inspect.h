// The local inspector: a web server on the session's loop that shows the activities in a
// browser as they run (a live table by Server-Sent Events, figures, one activity's detail) and
// replays one to the local resource on request. Off unless asked for; loopback only.
//
//   GET  /                          the page (its replay token and script nonce made per run)
//   GET  /events                    the event stream: hello, rows (batched), figures each second
//   GET  /activities/SEQ            one activity's detail
//   POST /activities/SEQ/replay     replays it (header X-Inspector-Token), as it was or with
//                                   the path or the body edited; answers the replay's detail
//   GET  /recording[?rows=S,S,..]   the rows (all kept, or those named) as a session recording
//                                   file, an attachment (header X-Inspector-Token: it holds
//                                   the bodies)
//
// A request whose Host is not the listening address is refused (DNS rebinding), as is a replay
// or a download without the token or from a foreign Origin, and a request body over the body
// budget. No CORS fields are sent, and the session token is never shown.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace boost::asio {
class io_context;
}

namespace dramlet::service {
class ActivityService;
}

namespace dramlet::inspect {

// Checks an --inspect value: HOST:PORT, HOST a loopback address (127.0.0.0/8, [::1]) or
// "localhost", PORT a number up to 65535 (0: a free port). Refused with the reason as the
// error's text.
Status CheckAddress(std::string_view address);

struct Settings {
  std::string address;        // passed by CheckAddress
  std::string simulator;      // the simulator's host and port, shown at the top of the page
  std::string clientVersion;  // written in the header of a downloaded recording
  std::size_t bodyBudget = 32u << 20;  // bytes of bodies kept, all activities together
  std::size_t displayCut = 64u << 10;  // bytes of one body shown
  std::size_t maxActivities = 10000;   // rows kept
};

class Inspector {
 public:
  // Listens on `loop` (which must outlive the inspector, and runs on one thread) and watches
  // `service` (which must outlive it too). Fails with "listen tcp ADDRESS: REASON", or with
  // "inspector token: the random generator failed" when OpenSSL gives no bytes for its token.
  static Result<std::unique_ptr<Inspector>> Start(boost::asio::io_context& loop,
                                                  service::ActivityService& service,
                                                  const Settings& settings);
  // Stops listening and drops the open connections; call on the loop's thread or once the
  // loop no longer runs.
  ~Inspector();
  Inspector(const Inspector&) = delete;
  Inspector& operator=(const Inspector&) = delete;

  // "http://127.0.0.1:4040/"
  const std::string& Url() const;

  struct State;

 private:
  explicit Inspector(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace dramlet::inspect

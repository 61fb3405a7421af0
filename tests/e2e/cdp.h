// Drives a headless Chromium over the Chrome DevTools Protocol with the project's own WebSocket
// client and JSON reader and writer, for tests and tools that look at a page as a person would.
//
// Browser starts the browser in a process group of its own, with its profile, HOME and TMPDIR
// in a fresh temporary folder, and on destruction ends the whole group and removes the folder.
// Cdp is one DevTools connection to the browser's own target; a Page is a tab opened through
// it, attached in flat mode so its commands go over the same connection with a session id.
// Every call is synchronous and bounded: the connection runs on its own io_context, driven
// from the calling thread only while a call is waiting for its answer.
#pragma once

#include <sys/types.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json/json.h"

namespace dramlet::ws {
class Conn;
}

namespace dramlet::e2e {

using Duration = std::chrono::milliseconds;

class Browser {
 public:
  // Starts `binary` (the Debian launcher, /usr/bin/chromium) headless on about:blank with
  // remote debugging on a free loopback port, plus `extraArgs`; returns once it has said where
  // DevTools listens, or fails within `limit` with the reason and what it printed.
  static Result<std::unique_ptr<Browser>> Start(const std::string& binary,
                                                const std::vector<std::string>& extraArgs,
                                                Duration limit);
  // Ends the browser and all its helper processes (SIGTERM, then SIGKILL after a few seconds)
  // and removes the temporary folder.
  ~Browser();
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  // "ws://127.0.0.1:PORT/devtools/browser/UUID"
  const std::string& DevToolsUrl() const { return devtools_; }
  // What the browser printed so far (its standard output and error), for failure messages.
  std::string Output() const;
  // Waits up to `limit` for the browser to end by itself (after Browser.close, say).
  bool WaitExit(Duration limit);

 private:
  Browser() = default;
  pid_t pid_ = -1;  // also the process group
  bool reaped_ = false;
  std::string dir_;
  std::string devtools_;
};

class Page;

class Cdp {
 public:
  // Opens the DevTools WebSocket (no Origin field is sent, and no proxy is used).
  static Result<std::unique_ptr<Cdp>> Connect(const std::string& url, Duration limit);
  ~Cdp();
  Cdp(const Cdp&) = delete;
  Cdp& operator=(const Cdp&) = delete;

  // Sends one command (to a page's session when `session` is not empty) and returns its
  // result, or the protocol's error ("Method.name: MESSAGE (CODE)"), or a time-out. Events met
  // on the way are dropped. A time-out or a broken connection fails every later call.
  Result<json::Value> Call(std::string_view method, json::Object params,
                           const std::string& session = {}, Duration limit = Duration(10'000));

  // Opens `url` in a new tab and attaches to it (Target.createTarget, Target.attachToTarget
  // with flatten), then waits until the document has loaded.
  Result<std::unique_ptr<Page>> OpenPage(const std::string& url, Duration limit);

  // Asks the browser to close (Browser.close); the connection ends with it.
  void CloseBrowser();

 private:
  Cdp() = default;
  boost::asio::io_context io_;
  std::unique_ptr<ws::Conn> conn_;
  std::int64_t nextId_ = 1;
  std::string broken_;  // why the connection is no longer usable
};

class Page {
 public:
  Page(Cdp& cdp, std::string targetId, std::string sessionId)
      : cdp_(cdp), targetId_(std::move(targetId)), sessionId_(std::move(sessionId)) {}

  // A command to this page's session.
  Result<json::Value> Call(std::string_view method, json::Object params,
                           Duration limit = Duration(10'000)) {
    return cdp_.Call(method, std::move(params), sessionId_, limit);
  }

  // Runtime.evaluate with awaitPromise and returnByValue: the value the expression (or the
  // promise it gives) comes to, or the exception it threw as "page: TEXT". An evaluation cut
  // short by a navigation is tried again while `limit` lasts.
  Result<json::Value> Evaluate(std::string_view expression, Duration limit = Duration(10'000));

  // Evaluates `condition` in the page every 50 ms until it gives a truthy value, which it
  // returns; an exception on the way counts as not yet. Fails after `limit` with "timed out
  // waiting for CONDITION" (and the last exception, if any).
  Result<json::Value> WaitFor(std::string_view condition, Duration limit);

  // Clicks the first element that `selector` matches (element.click()); fails when none does.
  Status Click(std::string_view selector, Duration limit = Duration(10'000));

  const std::string& TargetId() const { return targetId_; }

 private:
  Cdp& cdp_;
  std::string targetId_;
  std::string sessionId_;
};

// JavaScript literal for `text`: a JSON string, which is also a JS string literal.
std::string JsString(std::string_view text);

// Compact JSON for a value, for messages.
std::string ToJson(const json::Value& v);

// The member `key` of an object value, or nullptr when `v` is no object or has no such member.
const json::Value* Member(const json::Value& v, std::string_view key);
// The string a value holds, or empty when it holds none.
std::string StringOf(const json::Value* v);

}  // namespace dramlet::e2e

/*
 * Turns a seed and an activity number into a repeatable request, and works out the answer that
 * request must lead to. ChooseFault draws a kind by weight and writes its parameters into the
 * path; ExpectAnswer reads them back from that path, so the activity itself is all that passes
 * between the two. Path formats must therefore change on both sides together. Adding or reordering
 * draws changes which activities a given seed yields.
 */
#include "relay/faults.h"

#include <array>
#include <boost/json.hpp>

#include "sample_resource/cookie.h"

namespace dramlet::bench {
namespace {

namespace json = boost::json;

// Shares of 10,000, in the order of Fault.
constexpr std::array<int, kFaultKinds> kShares = {3800, 1500, 500, 500, 600, 400,
                                                  800,  800,  100, 100, 900};
// Indexed by the numeric value of Fault, so the order must follow the enum, as with the shares.
constexpr std::array<std::string_view, kFaultKinds> kNames = {
    "plain",    "slow",   "reset-head", "reset-body", "gzip",   "gzip-corrupt",
    "redirect", "status", "big",        "hang",       "refused"};
constexpr std::array<int, 15> kErrorStatuses = {400, 401, 403, 404, 405, 409, 410, 418,
                                                422, 429, 500, 501, 502, 503, 504};

// splitmix64: a well-mixed 64-bit value from any input.
uint64_t mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// Draws from the activity's own sequence.
class Draws {
 public:
  // The state depends on nothing but the seed and the number, so an activity can be recomputed
  // alone and in any order.
  Draws(uint64_t seed, int64_t i) : state_(mix(seed) ^ mix(static_cast<uint64_t>(i))) {}
  // Uniform in [lo, hi].
  int64_t Between(int64_t lo, int64_t hi) {
    // The state moves on before it is used, so successive calls differ. Between(1, 3) takes the
    // state modulo 3 and adds 1. hi must not be below lo: a span of 0 would divide by zero.
    state_ = mix(state_);
    return lo + static_cast<int64_t>(state_ % static_cast<uint64_t>(hi - lo + 1));
  }

 private:
  uint64_t state_;
};

// The sample resource's echo of a request, as it writes it. `body` is the request body as the
// resource parses it (the string "" for none); a pad makes it `padTo` bytes long.
std::string echo(std::string_view method, std::string_view path, json::value body,
                 std::string_view cookie = {}, size_t padTo = 0) {
  // A Boost.JSON object keeps insertion order, so the order of these assignments is the order of
  // the members in the text.
  json::object out;
  out["method"] = method;
  out["path"] = path;
  out["body"] = std::move(body);
  if (!cookie.empty()) out["cookie"] = cookie;
  std::string text = json::serialize(out);
  constexpr size_t kPadFrame = 9;  // ,"pad":""
  // A text of 200 bytes with padTo 16384 gets 16384 - 200 - 9 = 16175 letters. A target too small
  // to hold the frame leaves the text unpadded.
  if (padTo > 0 && padTo >= text.size() + kPadFrame) {
    out["pad"] = std::string(padTo - text.size() - kPadFrame, 'x');
    text = json::serialize(out);
  }
  return text;
}

std::string localUrl(int64_t port, std::string_view path) {
  return "http://localhost:" + std::to_string(port) + std::string(path);
}

// The value after `name` in a path made by ChooseFault.
int64_t segmentNumber(std::string_view path, std::string_view name) {
  // The slashes on both sides keep "redirect" from matching "/redirect-code/".
  std::string key = "/" + std::string(name) + "/";
  size_t at = path.find(key);
  // An absent segment reads as 0, which echo takes as no padding; a gzip path without "/big/"
  // relies on this.
  if (at == std::string_view::npos) return 0;
  // stoll stops at the first character that is not a digit: "20000/a/7" gives 20000.
  return std::stoll(std::string(path.substr(at + key.size())));
}

}  // namespace

std::string_view FaultName(Fault fault) { return kNames[static_cast<size_t>(fault)]; }

FaultActivity ChooseFault(uint64_t seed, int64_t i, const FaultPorts& ports) {
  Draws draw(seed, i);
  // The shares add up to 10,000, so the loop below stops within the table for any pick. A pick of
  // 5500 loses 3800, then 1500, and the remaining 200 is under 500: index 2, reset-head.
  int64_t pick = draw.Between(0, 9999);
  size_t kind = 0;
  while (pick >= kShares[kind]) pick -= kShares[kind++];
  FaultActivity a;
  a.fault = static_cast<Fault>(kind);
  // The default for most kinds; plain and refused replace it with their own port.
  a.port = ports.sample;
  switch (a.fault) {
    case Fault::kPlain:
      a.port = ports.plain;
      a.path = "/plain";
      break;
    case Fault::kSlow:
      a.path = "/slow/" + std::to_string(draw.Between(0, 2000));
      break;
    case Fault::kResetHead:
      a.path = "/reset/head";
      break;
    case Fault::kResetBody:
      a.path = "/reset/body";
      break;
    case Fault::kGzip:
      a.path = "/gzip/ok";
      if (draw.Between(0, 1) == 1)
        a.path += "/big/" + std::to_string(draw.Between(16 << 10, 1 << 20));
      break;
    case Fault::kGzipCorrupt:
      a.path = "/gzip/corrupt";
      break;
    case Fault::kRedirect:
      // Gives, for example, "/redirect/2/redirect-code/307". The hop count must stay a single
      // digit, because ExpectAnswer replaces exactly one character there.
      a.path = "/redirect/" + std::to_string(draw.Between(1, 3)) + "/redirect-code/" +
               (draw.Between(0, 1) == 1 ? "302" : "307");
      break;
    case Fault::kStatus:
      a.path = "/status/" +
               std::to_string(
                   kErrorStatuses[static_cast<size_t>(draw.Between(0, kErrorStatuses.size() - 1))]);
      break;
    case Fault::kBig:
      a.path = "/big/" + std::to_string(draw.Between(1000000, 5000000));
      break;
    case Fault::kHang:
      a.path = "/hang";
      break;
    case Fault::kRefused:
      a.port = ports.refused;
      a.path = "/refused";
      break;
  }
  // Added after the switch so that every kind carries its number, which also makes paths within a
  // run distinct.
  a.path += "/a/" + std::to_string(i);
  return a;
}

ExpectedAnswer ExpectAnswer(const FaultActivity& a, int64_t i) {
  const json::value sent = json::object{{"n", i}};
  const std::string url = localUrl(a.port, a.path);
  const std::string authority = "localhost:" + std::to_string(a.port);
  switch (a.fault) {
    case Fault::kPlain:
      return {200, R"({"ok":true})"};
    case Fault::kSlow:
      return {200, echo("POST", a.path, sent)};
    case Fault::kResetHead:
      // A failure before the head names the request and its URL; one in the middle of the body, as
      // in the next case, has just the read error.
      return {500, "Post \"" + url + "\": read tcp " + authority + ": connection reset by peer"};
    case Fault::kResetBody:
      return {500, "read tcp " + authority + ": connection reset by peer"};
    case Fault::kGzip:
      // The expected body is the decoded text, so the padding is measured before compression.
      return {200,
              echo("POST", a.path, sent, {}, static_cast<size_t>(segmentNumber(a.path, "big")))};
    case Fault::kGzipCorrupt:
      return {500, "bad gzip data"};
    case Fault::kRedirect: {
      // The last hop's path has no redirect left; 302 turns the POST into a GET without body.
      std::string last = a.path;
      // 10 is the length of "/redirect/", so at points to the hop digit:
      // "/redirect/2/redirect-code/302/a/7" becomes "/redirect/0/redirect-code/302/a/7".
      size_t at = last.find("/redirect/") + 10;
      last.replace(at, 1, "0");
      // Computed from the unchanged path, since the cookie is set on the first hop.
      std::string cookie = "first-hop=" + dramlet::tools::SampleCookieValue(a.path);
      if (segmentNumber(a.path, "redirect-code") == 302) {
        return {200, echo("GET", last, json::string(), cookie)};
      }
      return {200, echo("POST", last, sent, cookie)};
    }
    case Fault::kStatus:
      return {segmentNumber(a.path, "status"), echo("POST", a.path, sent)};
    case Fault::kBig:
      return {200,
              echo("POST", a.path, sent, {}, static_cast<size_t>(segmentNumber(a.path, "big")))};
    case Fault::kHang:
      return {500, "Post \"" + url +
                       "\": request timed out (time limit exceeded while awaiting headers)"};
    case Fault::kRefused:
      return {500, "Post \"" + url + "\": dial tcp " + authority + ": connection refused"};
  }
  return {};
}

}  // namespace dramlet::bench

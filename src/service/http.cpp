#include "service/http.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <openssl/x509.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/text.h"

namespace dramlet::service {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// The receive buffer of each exchange, curl's smallest. Its 16 KiB default would dominate the
// memory of thousands of exchanges waiting for their answers, which are mostly small.
constexpr long kReceiveBufferSize = 1024;
constexpr long kMaxRedirects = 10;
constexpr long kKeepAliveSeconds = 30;
// How often exchanges in a TLS handshake are checked against the handshake limit.

constexpr std::string_view kHeadersNote = " (time limit exceeded while awaiting headers)";
constexpr std::string_view kBodyNote = " (time limit or cancellation while reading body)";

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && lowered(s.substr(0, prefix.size())) == prefix;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool allDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// --- URL pieces ----------------------------------------------------------------------------

struct HostPort {
  std::string_view host;    // brackets of an IPv6 literal kept
  std::string_view port;    // not checked here
  std::string_view suffix;  // what follows the host: ":" and the port, or stray text
};

HostPort splitHostPort(std::string_view hp) {
  HostPort out{hp, {}, {}};
  std::size_t end = std::string_view::npos;
  if (!hp.empty() && hp.front() == '[') {
    const auto close = hp.find(']');
    if (close != std::string_view::npos && close + 1 < hp.size()) end = close + 1;
  } else {
    end = hp.rfind(':');
  }
  if (end != std::string_view::npos) {
    out.host = hp.substr(0, end);
    out.suffix = hp.substr(end);
    out.port = out.suffix.starts_with(':') ? out.suffix.substr(1) : out.suffix;
  }
  return out;
}

std::string_view unbracketed(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

bool hostCharAllowed(unsigned char c) {
  if (c >= 0x80) return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=:[]<>\"").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

struct Target {
  std::string scheme;    // lower case
  std::string hostPort;  // the authority as written
  std::string host;      // without brackets
  std::string port;      // digits, or empty for the scheme's default
};

Target splitUrl(std::string_view url) {
  Target t;
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return t;
  t.scheme = lowered(url.substr(0, sep));
  auto rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  t.hostPort = std::string(rest);
  const auto hp = splitHostPort(rest);
  t.host = std::string(unbracketed(hp.host));
  t.port = std::string(hp.port);
  return t;
}

// host[:port] of a proxy URL, without its scheme and credentials.
std::string proxyAddress(std::string_view proxy) {
  if (const auto sep = proxy.find("://"); sep != std::string_view::npos) {
    proxy.remove_prefix(sep + 3);
  }
  proxy = proxy.substr(0, proxy.find_first_of("/?#"));
  if (const auto at = proxy.rfind('@'); at != std::string_view::npos) proxy.remove_prefix(at + 1);
  return std::string(proxy);
}

// --- Proxy choice --------------------------------------------------------------------------

std::string envAny(const GetEnv& getenv, std::string_view first, std::string_view second) {
  for (const auto name : {first, second}) {
    if (auto v = getenv(name); v && !v->empty()) return *v;
  }
  return "";
}

struct Ip {
  int family = 0;  // AF_INET or AF_INET6; 0 when not an address
  unsigned char bytes[16] = {};
};

Ip parseIp(std::string_view text) {
  Ip ip;
  const std::string s(text);
  if (inet_pton(AF_INET, s.c_str(), ip.bytes) == 1) {
    ip.family = AF_INET;
  } else if (inet_pton(AF_INET6, s.c_str(), ip.bytes) == 1) {
    ip.family = AF_INET6;
  }
  return ip;
}

bool isLoopback(std::string_view host) {
  if (lowered(host) == "localhost") return true;
  const Ip ip = parseIp(host);
  if (ip.family == AF_INET) return ip.bytes[0] == 127;
  if (ip.family == AF_INET6) {
    static constexpr unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static constexpr unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(ip.bytes, ip.bytes + 16, kLoopback)) return true;
    return std::equal(ip.bytes, ip.bytes + 12, kMappedPrefix) && ip.bytes[12] == 127;
  }
  return false;
}

bool inCidr(const Ip& ip, std::string_view cidr) {
  const auto slash = cidr.find('/');
  const Ip net = parseIp(cidr.substr(0, slash));
  const auto bitsText = cidr.substr(slash + 1);
  if (net.family == 0 || net.family != ip.family || bitsText.empty() || !allDigits(bitsText) ||
      bitsText.size() > 3) {
    return false;
  }
  const int bits = std::stoi(std::string(bitsText));
  if (bits > (ip.family == AF_INET ? 32 : 128)) return false;
  for (int i = 0; i < bits; ++i) {
    const int mask = 0x80 >> (i % 8);
    if ((ip.bytes[i / 8] & mask) != (net.bytes[i / 8] & mask)) return false;
  }
  return true;
}

bool exemptedByNoProxy(std::string_view list, std::string_view host, std::string_view port) {
  const std::string h = lowered(host);
  const Ip hostIp = parseIp(h);
  while (!list.empty()) {
    const auto comma = list.find(',');
    const std::string entry = lowered(trimBlanks(list.substr(0, comma)));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.find('/') != std::string::npos) {
      if (hostIp.family != 0 && inCidr(hostIp, entry)) return true;
      continue;
    }
    std::string_view name = entry, entryPort;
    // An IPv6 address without brackets holds several colons and no port.
    if (entry.front() == '[' || std::count(entry.begin(), entry.end(), ':') == 1) {
      const auto hp = splitHostPort(entry);
      name = unbracketed(hp.host);
      entryPort = hp.port;
    }
    if (!entryPort.empty() && entryPort != port) continue;
    if (const Ip ip = parseIp(name); ip.family != 0) {
      if (ip.family == hostIp.family && std::equal(ip.bytes, ip.bytes + 16, hostIp.bytes)) {
        return true;
      }
      continue;
    }
    if (name.starts_with("*.")) name.remove_prefix(1);
    if (name.starts_with('.')) {
      if (h.size() > name.size() && h.ends_with(name)) return true;
      continue;
    }
    if (h == name ||
        (h.size() > name.size() && h.ends_with(name) && h[h.size() - name.size() - 1] == '.')) {
      return true;
    }
  }
  return false;
}

// --- Failure texts -------------------------------------------------------------------------

struct Transfer;

std::string titleMethod(std::string_view method) {
  std::string out = lowered(method);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 32);
  return out;
}

std::string errnoText(long err) {
  if (err == 0) return "connection failed";
  std::string text = std::error_code(static_cast<int>(err), std::system_category()).message();
  if (!text.empty()) text[0] = lower(text[0]);
  return text;
}

// --- One exchange --------------------------------------------------------------------------

struct Transfer {
  HttpRequest request;
  HttpEngine::Done done;
  Target target;
  std::string proxy;  // "" when direct
  CURL* easy = nullptr;
  std::string answer;
  Clock::time_point start;
  // The answer's head, as far as the header callback has seen it.
  long headStatus = 0;
  bool sawLocation = false;
  bool headDone = false;  // the final answer's head is in: failures now belong to the body
  // https only: told when the TLS handshake begins (the connection is made), and the limit on
  // the handshake from then on.
  std::function<void()> onHandshakeStart;
  std::optional<asio::steady_timer> handshakeTimer;

  Transfer(HttpRequest r, HttpEngine::Done d) : request(std::move(r)), done(std::move(d)) {}
  ~Transfer() {
    if (easy != nullptr) curl_easy_cleanup(easy);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  const std::string& shownUrl() const {
    return request.shownUrl.empty() ? request.url : request.shownUrl;
  }
};

// "Post \"URL\": cause"
std::string exchangeFailure(const Transfer& t, std::string_view cause) {
  return titleMethod(t.request.method) + " " + text::Quote(t.shownUrl()) + ": " +
         std::string(cause);
}

// Why the connection to the target (or to the proxy) could not be made.
std::string dialCause(const Transfer& t, std::string_view reason) {
  if (!t.proxy.empty())
    return "proxyconnect tcp " + proxyAddress(t.proxy) + ": " + std::string(reason);
  return "dial tcp " + t.target.hostPort + ": " + std::string(reason);
}

long infoLong(CURL* easy, CURLINFO what) {
  long v = 0;
  curl_easy_getinfo(easy, what, &v);
  return v;
}

std::string tlsCause(const Transfer& t) {
  const long verify = infoLong(t.easy, CURLINFO_SSL_VERIFYRESULT);
  if (verify != X509_V_OK) {
    return std::string("tls: failed to verify certificate: ") +
           X509_verify_cert_error_string(verify);
  }
  return "tls: certificate is not valid for " + t.target.host;
}

// The cause of a failure that happened before the answer's head came in.
std::string headCause(const Transfer& t, CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return "dial tcp: lookup " + t.target.host + ": no such host";
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "proxyconnect tcp: lookup " + proxyAddress(t.proxy) + ": no such host";
    case CURLE_COULDNT_CONNECT:
      return dialCause(t, errnoText(infoLong(t.easy, CURLINFO_OS_ERRNO)));
    case CURLE_OPERATION_TIMEDOUT:
      return dialCause(t, "i/o timeout");
    case CURLE_TOO_MANY_REDIRECTS:
      return "stopped after 10 redirects";
    case CURLE_SSL_CONNECT_ERROR:
      return "tls: handshake failed";
    case CURLE_PEER_FAILED_VERIFICATION:
      return tlsCause(t);
    case CURLE_GOT_NOTHING:
      return "server closed the connection without answering";
    case CURLE_WEIRD_SERVER_REPLY:
      return "malformed HTTP response";
    case CURLE_UNSUPPORTED_PROTOCOL:
      return "unsupported protocol scheme";
    case CURLE_URL_MALFORMAT:
      return "invalid URL";
    case CURLE_OUT_OF_MEMORY:
      return "out of memory";
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return "HTTP/2 stream error";
    case CURLE_PROXY:
      return "proxy handshake failed";
    case CURLE_SEND_ERROR:
      return "write tcp " + t.target.hostPort + ": " +
             errnoText(infoLong(t.easy, CURLINFO_OS_ERRNO));
    case CURLE_RECV_ERROR: {
      const long connectCode = infoLong(t.easy, CURLINFO_HTTP_CONNECTCODE);
      if (!t.proxy.empty() && connectCode != 0 && (connectCode < 200 || connectCode > 299)) {
        return "proxy refused the tunnel with status " + std::to_string(connectCode);
      }
      return "read tcp " + t.target.hostPort + ": " +
             errnoText(infoLong(t.easy, CURLINFO_OS_ERRNO));
    }
    default:
      return "transfer failed (error " + std::to_string(static_cast<int>(rc)) + ")";
  }
}

// The text of a failure while the body was being read: no method and URL.
std::string bodyFailure(const Transfer& t, CURLcode rc) {
  switch (rc) {
    case CURLE_BAD_CONTENT_ENCODING:
      return "bad gzip data";
    case CURLE_PARTIAL_FILE:
      return "unexpected end of body";
    case CURLE_RECV_ERROR:
      return "read tcp " + t.target.hostPort + ": " +
             errnoText(infoLong(t.easy, CURLINFO_OS_ERRNO));
    default:
      return headCause(t, rc);
  }
}

bool overallLimitReached(const Transfer& t) {
  return t.request.timeout.count() > 0 && Clock::now() - t.start >= t.request.timeout;
}

HttpResult outcome(Transfer& t, CURLcode rc) {
  if (rc == CURLE_OK) {
    return HttpResponse{infoLong(t.easy, CURLINFO_RESPONSE_CODE), std::move(t.answer)};
  }
  if (rc == CURLE_OPERATION_TIMEDOUT && overallLimitReached(t)) {
    if (t.headDone) return Error("request timed out" + std::string(kBodyNote));
    return Error(exchangeFailure(t, "request timed out" + std::string(kHeadersNote)));
  }
  if (t.headDone || rc == CURLE_BAD_CONTENT_ENCODING) return Error(bodyFailure(t, rc));
  return Error(exchangeFailure(t, headCause(t, rc)));
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->answer.append(data, size * count);
  return size * count;
}

// Tells the head of the final answer from those of followed redirects and interim answers.
std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    const auto blank = line.find(' ');
    t->headStatus = blank == std::string_view::npos
                        ? 0
                        : std::strtol(std::string(line.substr(blank + 1, 3)).c_str(), nullptr, 10);
    t->sawLocation = false;
  } else if (startsWithNoCase(line, "location:")) {
    t->sawLocation = true;
  } else if (line == "\r\n" || line == "\n") {
    const bool interim = t->headStatus < 200;
    const bool followed = t->headStatus >= 300 && t->headStatus <= 399 && t->sawLocation;
    if (!interim && !followed) t->headDone = true;
  }
  return size * count;
}

// curl creates the TLS context once the connection below TLS is made: the handshake starts.
CURLcode onTlsContext(CURL*, void*, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (t->onHandshakeStart) t->onHandshakeStart();
  return CURLE_OK;
}

long millisCeil(std::chrono::nanoseconds d) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return ms > LONG_MAX ? LONG_MAX : static_cast<long>(std::max<std::int64_t>(ms, 1));
}

// Request header lists, shared by the exchanges that send the same fields (curl only reads
// them). Used on the engine's loop alone.
class HeaderLists {
 public:
  HeaderLists() = default;
  HeaderLists(const HeaderLists&) = delete;
  HeaderLists& operator=(const HeaderLists&) = delete;
  ~HeaderLists() {
    for (auto& [key, list] : lists_) curl_slist_free_all(list);
  }

  // The caller's fields, then the set-up's own.
  curl_slist* For(const std::vector<std::string>& fields) {
    std::string key;
    for (const auto& f : fields) key += f + '\n';
    auto& list = lists_[key];
    if (list == nullptr) {
      for (const auto& f : fields) list = curl_slist_append(list, f.c_str());
      list = curl_slist_append(list, "Accept-Encoding: gzip");
      // curl asks for 100-continue before large bodies; the local resource may not know it.
      list = curl_slist_append(list, "Expect:");
    }
    return list;
  }

 private:
  std::unordered_map<std::string, curl_slist*> lists_;
};

// Applies the set-up to a new easy handle. Returns a failure text when the exchange cannot
// start.
std::optional<Error> setUp(Transfer& t, HeaderLists& headerLists) {
  const HttpRequest& r = t.request;
  t.target = splitUrl(r.url);
  if (auto reason = CheckHostPort(t.target.hostPort)) return UrlParseError(t.shownUrl(), *reason);
  if (!t.target.port.empty() && (t.target.port.size() > 5 || std::stol(t.target.port) > 65535)) {
    return Error(exchangeFailure(t, dialCause(t, "invalid port")));
  }
  t.proxy = ProxyFor(t.target.scheme, t.target.host, t.target.port, ProcessEnv());

  t.easy = curl_easy_init();
  if (t.easy == nullptr) return Error(exchangeFailure(t, "out of memory"));
  CURL* e = t.easy;
  curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
  curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(e, CURLOPT_USERAGENT, kUserAgent.data());
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));

  if (r.timeout.count() > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, millisCeil(r.timeout));
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, millisCeil(r.connectTimeout));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
  // Each exchange has a connection of its own, closed once the answer is read. FRESH_CONNECT
  // also spares the search of the connection cache, which grows with the exchanges running.
  curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBufferSize);

  // curl reads the proxy variables by itself unless told both the proxy and the exemptions.
  curl_easy_setopt(e, CURLOPT_PROXY, t.proxy.c_str());
  curl_easy_setopt(e, CURLOPT_NOPROXY, "");
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

  // curl's built-in CA paths ignore the variables OpenSSL users rely on.
  const GetEnv env = ProcessEnv();
  if (auto file = env("SSL_CERT_FILE"); file && !file->empty()) {
    curl_easy_setopt(e, CURLOPT_CAINFO, file->c_str());
  }
  if (auto dir = env("SSL_CERT_DIR"); dir && !dir->empty()) {
    curl_easy_setopt(e, CURLOPT_CAPATH, dir->c_str());
  }

  // Defaults already turn a POST into a GET on 301, 302 and 303 and keep it on 307 and 308.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(e, CURLOPT_AUTOREFERER, 1L);
  curl_easy_setopt(e, CURLOPT_COOKIEFILE, "");  // a cookie store of this exchange alone
  // Decoding on; the Accept-Encoding field itself is sent among the request's fields.
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");

  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headerLists.For(r.headers));
  t.request.headers = {};

  if (r.method == "POST") {
    const char* data = r.body ? r.body->data() : "";
    const auto size = static_cast<curl_off_t>(r.body ? r.body->size() : 0);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, size);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, data);
  } else if (r.method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  }

  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, onTlsContext);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &t);
  return std::nullopt;
}

std::once_flag curlInitOnce;

}  // namespace

// --- Public helpers ------------------------------------------------------------------------

GetEnv ProcessEnv() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

std::string ProxyFor(std::string_view scheme, std::string_view host, std::string_view port,
                     const GetEnv& getenv) {
  if (isLoopback(host)) return "";
  const std::string proxy = lowered(scheme) == "https"
                                ? envAny(getenv, "HTTPS_PROXY", "https_proxy")
                                : envAny(getenv, "HTTP_PROXY", "http_proxy");
  if (proxy.empty()) return "";
  if (exemptedByNoProxy(envAny(getenv, "NO_PROXY", "no_proxy"), host, port)) return "";
  return proxy;
}

std::optional<std::string> CheckHostPort(std::string_view hostport) {
  for (const char c : hostport) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return "invalid control character in URL";
  }
  if (hostport.empty()) return "missing host";
  const HostPort hp = splitHostPort(hostport);
  if (!hp.suffix.empty() && (!hp.suffix.starts_with(':') || !allDigits(hp.port))) {
    return "invalid port " + text::Quote(hp.suffix) + " after host";
  }
  if (!hp.host.empty() && hp.host.front() == '[' && hp.host.back() != ']') {
    return "missing ']' in host";
  }
  for (const char c : hp.host) {
    if (!hostCharAllowed(static_cast<unsigned char>(c))) {
      return "invalid character " + text::Quote(std::string(1, c)) + " in host name";
    }
  }
  if (hp.host.empty()) return "missing host";
  return std::nullopt;
}

std::chrono::nanoseconds TimeLimit(std::int64_t minutes) {
  constexpr std::int64_t kMaxMinutes = INT64_MAX / 60'000'000'000;
  if (minutes <= 0) return std::chrono::nanoseconds(0);
  return std::chrono::minutes(std::min(minutes, kMaxMinutes));
}

Error UrlParseError(std::string_view url, std::string_view reason) {
  return Error("parse " + text::Quote(url) + ": " + std::string(reason));
}

// --- The engine ----------------------------------------------------------------------------

// Sockets are watched and the curl timer kept by the event loop (curl's socket interface). Every
// curl call happens on the loop's thread, so the engine needs no lock of its own.
// curl's sockets sit in an epoll set of the engine's own (level-triggered, as the multi interface
// expects), and the loop watches that one descriptor: a batch of ready sockets costs one wake-up,
// and a socket costs no system calls beyond those curl's own wishes need.
struct HttpEngine::Impl {
  // Thread mode only: the engine's own loop and the thread that runs it. Declared first so that
  // the loop outlives everything that waits on it.
  std::unique_ptr<asio::io_context> ownLoop;
  asio::io_context& loop;
  std::thread thread;

  CURLM* multi = nullptr;
  asio::posix::stream_descriptor sockets;  // the epoll set; closed with it
  bool watching = false;
  asio::steady_timer curlTimer;
  bool timerArmed = false;
  std::optional<Clock::time_point> curlDeadline;  // as curl last set it
  bool adding = false;                            // inside curl_multi_add_handle
  // Entries into the engine in progress on the loop's thread (curl calls, completions): a
  // submission made inside one waits for the loop's queue.
  int entered = 0;
  // Sockets curl no longer wants watched, still in the set. Curl nearly always closes them right
  // away, which takes them out of the set for free; the others leave it once the engine is left.
  std::vector<curl_socket_t> unwatched;
  HeaderLists headerLists;
  std::unordered_map<Transfer*, std::unique_ptr<Transfer>> running;
  // Expires with the engine: a submission still in the loop's queue then finds it gone.
  std::shared_ptr<Impl> self{this, [](Impl*) {}};

  explicit Impl(asio::io_context* sharedLoop)
      : ownLoop(sharedLoop == nullptr ? std::make_unique<asio::io_context>(1) : nullptr),
        loop(sharedLoop == nullptr ? *ownLoop : *sharedLoop),
        sockets(loop),
        curlTimer(loop) {
    std::call_once(curlInitOnce, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    multi = curl_multi_init();
    boost::system::error_code ec;
    sockets.assign(epoll_create1(EPOLL_CLOEXEC), ec);  // a failure fails every exchange
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, onSocket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, onTimer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    if (ownLoop) {
      thread = std::thread([this] {
        auto work = asio::make_work_guard(*ownLoop);
        ownLoop->run();
      });
    }
  }

  ~Impl() {
    if (ownLoop) {
      ownLoop->stop();
      thread.join();
    }
    for (auto& [t, owned] : running) curl_multi_remove_handle(multi, t->easy);
    running.clear();
    curl_multi_cleanup(multi);
    curlTimer.cancel();
    sockets.cancel();
  }

  // Marks one entry into the engine from the loop.
  struct Entered {
    explicit Entered(Impl& engine) : engine(engine) { ++engine.entered; }
    ~Entered() {
      if (--engine.entered == 0) engine.dropUnwatched();
    }
    Entered(const Entered&) = delete;
    Entered& operator=(const Entered&) = delete;
    Impl& engine;
  };

  void dropUnwatched() {
    for (const curl_socket_t fd : unwatched) {
      epoll_ctl(sockets.native_handle(), EPOLL_CTL_DEL, fd, nullptr);
    }
    unwatched.clear();
  }

  static int onSocket(CURL*, curl_socket_t fd, int what, void* user, void* socketp) {
    auto* self = static_cast<Impl*>(user);
    const int set = self->sockets.native_handle();
    if (what == CURL_POLL_REMOVE) {
      self->unwatched.push_back(fd);
      return 0;
    }
    epoll_event ev{};
    ev.events = ((what & CURL_POLL_IN) ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) ? EPOLLOUT : 0u);
    ev.data.fd = fd;
    // socketp marks the sockets curl has in the set; one it let go of may still be there.
    bool inSet = socketp != nullptr;
    if (const auto it = std::find(self->unwatched.begin(), self->unwatched.end(), fd);
        it != self->unwatched.end()) {
      self->unwatched.erase(it);
      inSet = true;
    }
    if (epoll_ctl(set, inSet ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev) != 0 &&
        epoll_ctl(set, inSet ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &ev) != 0) {
      return -1;  // curl fails the exchange
    }
    if (socketp == nullptr) curl_multi_assign(self->multi, fd, self);
    self->watch();
    return 0;
  }

  void watch() {
    if (watching) return;
    watching = true;
    sockets.async_wait(asio::posix::descriptor_base::wait_read,
                       [this](const boost::system::error_code& ec) {
                         if (ec == asio::error::operation_aborted) return;
                         watching = false;
                         if (ec) return;  // the set is unusable; the next socket tries again
                         const Entered in(*this);
                         serveReady();
                         watch();
                       });
  }

  // Hands every ready socket to curl. Arming the wait again makes the loop look at the set
  // afresh, so sockets still ready afterwards wake it again.
  void serveReady() {
    constexpr int kBatch = 256;
    epoll_event events[kBatch];
    int n = kBatch;
    while (n == kBatch) {
      dropUnwatched();
      n = epoll_wait(sockets.native_handle(), events, kBatch, 0);
      for (int i = 0; i < n; ++i) {
        const auto ev = events[i].events;
        int flags = 0;
        if (ev & (EPOLLIN | EPOLLHUP)) flags |= CURL_CSELECT_IN;
        if (ev & EPOLLOUT) flags |= CURL_CSELECT_OUT;
        if (ev & EPOLLERR) flags |= CURL_CSELECT_ERR;
        int active = 0;
        curl_multi_socket_action(multi, events[i].data.fd, flags, &active);
      }
      completeFinished();
    }
  }

  // Every socket curl opens for an exchange is closed here.
  static int onCloseSocket(void* user, curl_socket_t fd) {
    auto* self = static_cast<Impl*>(user);
    std::erase(self->unwatched, fd);
    return close(fd);
  }

  // curl's timer. An expiry left in place after curl moved its deadline later only fires early,
  // which curl allows; moving the loop's timer for every change would cost a system call each.
  // curl reports an unchanged deadline only once, so an early expiry re-arms for it.
  static int onTimer(CURLM*, long ms, void* user) {
    auto* self = static_cast<Impl*>(user);
    if (ms < 0) {
      self->curlDeadline.reset();
      return 0;
    }
    if (ms == 0) {
      self->curlDeadline.reset();
      if (self->adding) return 0;  // start() runs the new exchange right after adding it
      // "As soon as possible": a handler in the loop's queue costs no timer system calls.
      asio::post(self->loop, [engine = std::weak_ptr<Impl>(self->self)] {
        if (auto impl = engine.lock()) {
          const Entered in(*impl);
          impl->onTimeout();
        }
      });
      return 0;
    }
    self->curlDeadline = Clock::now() + std::chrono::milliseconds(ms);
    if (!self->timerArmed || *self->curlDeadline < self->curlTimer.expiry()) self->armTimer();
    return 0;
  }

  void armTimer() {
    timerArmed = true;
    curlTimer.expires_at(*curlDeadline);
    curlTimer.async_wait([this](const boost::system::error_code& ec) {
      if (ec == asio::error::operation_aborted) return;
      timerArmed = false;
      if (!curlDeadline) return;
      if (Clock::now() < *curlDeadline) return armTimer();
      curlDeadline.reset();
      const Entered in(*this);
      onTimeout();
    });
  }

  void onTimeout() {
    int active = 0;
    curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &active);
    completeFinished();
  }

  void start(std::unique_ptr<Transfer> owned) {
    const Entered in(*this);
    Transfer* t = owned.get();
    t->start = Clock::now();
    if (auto failure = setUp(*t, headerLists)) return t->done(std::move(*failure));
    curl_easy_setopt(t->easy, CURLOPT_CLOSESOCKETFUNCTION, onCloseSocket);
    curl_easy_setopt(t->easy, CURLOPT_CLOSESOCKETDATA, this);
    if (t->target.scheme == "https") {
      t->onHandshakeStart = [this, t] { limitHandshake(t); };
    }
    adding = true;
    const CURLMcode added = curl_multi_add_handle(multi, t->easy);
    adding = false;
    if (added != CURLM_OK) return t->done(Error(exchangeFailure(*t, "out of memory")));
    running.emplace(t, std::move(owned));
    // The new exchange's first step (its connect) at once, rather than on a later turn of the
    // loop: a burst of activities then never holds all of its exchanges half-started at once.
    onTimeout();
  }

  // The TLS handshake of `t` has begun: it must be over within the request's limit.
  void limitHandshake(Transfer* t) {
    if (t->handshakeTimer) return;  // a redirect's handshake: the first one has been limited
    t->handshakeTimer.emplace(loop, t->request.tlsHandshakeTimeout);
    t->handshakeTimer->async_wait([this, t](const boost::system::error_code& ec) {
      if (ec) return;
      const Entered in(*this);
      curl_off_t handshakeDoneAt = 0;
      curl_easy_getinfo(t->easy, CURLINFO_APPCONNECT_TIME_T, &handshakeDoneAt);
      if (handshakeDoneAt > 0) return;
      curl_multi_remove_handle(multi, t->easy);
      auto owned = take(t);
      owned->done(Error(exchangeFailure(*owned, "TLS handshake timeout")));
    });
  }

  std::unique_ptr<Transfer> take(Transfer* t) { return std::move(running.extract(t).mapped()); }

  void completeFinished() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      const CURLcode rc = msg->data.result;
      Transfer* t = nullptr;
      curl_easy_getinfo(easy, CURLINFO_PRIVATE, &t);
      curl_multi_remove_handle(multi, easy);
      auto owned = take(t);
      owned->done(outcome(*owned, rc));
    }
  }
};

HttpEngine::HttpEngine() : impl_(std::make_unique<Impl>(nullptr)) {}
HttpEngine::HttpEngine(asio::io_context& loop) : impl_(std::make_unique<Impl>(&loop)) {}
HttpEngine::~HttpEngine() = default;

void HttpEngine::Submit(HttpRequest request, Done done) {
  auto t = std::make_unique<Transfer>(std::move(request), std::move(done));
  // Started at once from the loop's thread: a handler queued behind the loop's poll of its
  // descriptors would cost a turn of the loop. Inside the engine (a completion, a curl call),
  // through the queue, so that completions never nest and curl is never re-entered.
  if (impl_->loop.get_executor().running_in_this_thread() && impl_->entered == 0) {
    impl_->start(std::move(t));
    return;
  }
  asio::post(impl_->loop, [engine = std::weak_ptr<Impl>(impl_->self), t = std::move(t)]() mutable {
    if (auto impl = engine.lock()) impl->start(std::move(t));
  });
}

HttpResult Fetch(HttpRequest request) {
  asio::io_context loop(1);
  std::optional<HttpResult> result;
  HttpEngine engine(loop);
  engine.Submit(std::move(request), [&](HttpResult r) {
    result.emplace(std::move(r));
    loop.stop();
  });
  loop.run();
  return std::move(*result);
}

}  // namespace dramlet::service

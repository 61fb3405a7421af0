#include "domain/activity.h"

#include <charconv>

namespace dramlet::domain {
namespace {

void appendInt(std::string& out, std::int64_t n) {
  char digits[24];
  const std::to_chars_result r = std::to_chars(digits, digits + sizeof digits, n);
  out.append(digits, r.ptr);
}

}  // namespace

// Each key is written with its quotes, colon and the comma before it in one append.
void AppendLogJson(std::string& out, const ActivityRequest& request) {
  out.append(R"({"Id":)");
  json::AppendString(out, request.Id, json::Mode::kPlain);
  out.append(R"(,"Body":)");
  const std::size_t bodyStart = out.size();
  if (!json::AppendBody(out, request.Body, json::Mode::kPlain)) {
    // Only a NaN or infinite number fails, and the reader never produces one; a body built
    // by hand with one is shown as null rather than as broken JSON.
    out.resize(bodyStart);
    out.append("null");
  }
  out.append(R"(,"Path":)");
  json::AppendString(out, request.Path, json::Mode::kPlain);
  out.append(R"(,"Port":)");
  appendInt(out, request.Port);
  out.append(request.Secure ? R"(,"Secure":true)" : R"(,"Secure":false)");
  out.append(R"(,"Verb":)");
  json::AppendString(out, request.Verb, json::Mode::kPlain);
  out.push_back('}');
}

void AppendLogJson(std::string& out, const ActivityResponse& response) {
  out.append(R"({"Id":)");
  json::AppendString(out, response.Id, json::Mode::kPlain);
  out.append(R"(,"StatusCode":)");
  appendInt(out, response.StatusCode);
  out.append(R"(,"Body":)");
  json::AppendString(out, response.Body, json::Mode::kPlain);
  out.push_back('}');
}

}  // namespace dramlet::domain

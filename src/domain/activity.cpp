#include "domain/activity.h"

namespace dramlet::domain {
namespace {

void appendKey(std::string& out, std::string_view key) {
  out.push_back('"');
  out.append(key);
  out.append("\":");
}

}  // namespace

void AppendLogJson(std::string& out, const ActivityRequest& request) {
  out.push_back('{');
  appendKey(out, "Id");
  json::AppendString(out, request.Id, json::Mode::kPlain);
  out.push_back(',');
  appendKey(out, "Body");
  const std::size_t bodyStart = out.size();
  if (!json::AppendBody(out, request.Body, json::Mode::kPlain)) {
    // Only a NaN or infinite number fails, and the reader never produces one; a body built
    // by hand with one is shown as null rather than as broken JSON.
    out.resize(bodyStart);
    out.append("null");
  }
  out.push_back(',');
  appendKey(out, "Path");
  json::AppendString(out, request.Path, json::Mode::kPlain);
  out.push_back(',');
  appendKey(out, "Port");
  out.append(std::to_string(request.Port));
  out.push_back(',');
  appendKey(out, "Secure");
  out.append(request.Secure ? "true" : "false");
  out.push_back(',');
  appendKey(out, "Verb");
  json::AppendString(out, request.Verb, json::Mode::kPlain);
  out.push_back('}');
}

void AppendLogJson(std::string& out, const ActivityResponse& response) {
  out.push_back('{');
  appendKey(out, "Id");
  json::AppendString(out, response.Id, json::Mode::kPlain);
  out.push_back(',');
  appendKey(out, "StatusCode");
  out.append(std::to_string(response.StatusCode));
  out.push_back(',');
  appendKey(out, "Body");
  json::AppendString(out, response.Body, json::Mode::kPlain);
  out.push_back('}');
}

}  // namespace dramlet::domain

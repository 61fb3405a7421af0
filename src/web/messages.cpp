#include "web/messages.h"

#include <utility>

namespace dramlet::web {
namespace {

// The content of a JSON string (what AppendString writes between the quotation marks).
void appendStringContent(std::string& out, std::string_view s) {
  const std::size_t start = out.size();
  json::AppendString(out, s, json::Mode::kHtmlSafe);
  out.erase(start, 1);
  out.pop_back();
}

}  // namespace

Result<domain::ActivityRequest> decodeActivityRequest(std::string_view payload) {
  simulatorRequest message;
  const json::Member members[] = {
      {"id", &message.Id},     {"body", &message.Body},     {"path", &message.Path},
      {"port", &message.Port}, {"secure", &message.Secure}, {"verb", &message.Verb},
  };
  if (Status st = json::ReadRecord(payload, "web.simulatorRequest", members); !st) {
    return std::move(st).error();
  }
  domain::ActivityRequest request;
  request.Id = std::move(message.Id);
  request.Body = std::move(message.Body);
  request.Path = std::move(message.Path);
  request.Port = message.Port;
  request.Secure = message.Secure;
  request.Verb = std::move(message.Verb);
  return request;
}

Result<std::string> marshalSimulatorResponse(const domain::ActivityResponse& response) {
  // The simulatorResponse members, written straight from the activity response so that a
  // large body is not copied first.
  std::string out;
  out.reserve(response.Id.size() + response.Body.size() + 48);
  out.append(R"({"id":)");
  json::AppendString(out, response.Id, json::Mode::kHtmlSafe);
  out.append(R"(,"statusCode":)");
  out.append(std::to_string(response.StatusCode));
  out.append(R"(,"body":)");
  json::AppendString(out, response.Body, json::Mode::kHtmlSafe);
  out.push_back('}');
  return out;
}

std::string fallbackMessage(std::string_view id, std::string_view errorText) {
  std::string out = "{\n   \"id\": \"";
  appendStringContent(out, id);
  out.append("\",\n   \"statusCode\": 500,\n   \"body\":\"failed to marshal reponse: ");
  appendStringContent(out, errorText);
  out.append("\"\n}");
  return out;
}

std::string ResponseMessage(const domain::ActivityResponse& response, Marshaller marshal) {
  Result<std::string> message = marshal(response);
  if (!message) return fallbackMessage(response.Id, message.error().Text());
  return std::move(message).value();
}

}  // namespace dramlet::web

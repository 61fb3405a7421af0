#include "web/messages.h"

#include <charconv>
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
  // The simulatorRequest members are read straight into the request they would be moved to.
  domain::ActivityRequest request;
  const json::Member members[] = {
      {"id", &request.Id},     {"body", &request.Body},     {"path", &request.Path},
      {"port", &request.Port}, {"secure", &request.Secure}, {"verb", &request.Verb},
  };
  if (Status st = json::ReadRecord(payload, "web.simulatorRequest", members); !st) {
    return std::move(st).error();
  }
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
  char code[24];
  const std::to_chars_result written = std::to_chars(code, code + sizeof code, response.StatusCode);
  out.append(code, written.ptr);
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

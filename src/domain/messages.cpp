/*
 * Converts between JSON messages and the activity records. Decoding fills a new request through a
 * table of member pointers; encoding writes the response directly into one string. ResponseMessage
 * joins the marshaller and the fallback, so its caller gets a message either way.
 */
#include "domain/messages.h"

#include <utility>

namespace dramlet::domain {
namespace {

// The content of a JSON string (what AppendString writes between the quotation marks).
void appendStringContent(std::string& out, std::string_view s) {
  // Marks where the opening quotation mark will land. Appending x to ab gives ab"x"; erasing index
  // 2 and then the last character leaves abx.
  const std::size_t start = out.size();
  json::AppendString(out, s, json::Mode::kHtmlSafe);
  out.erase(start, 1);
  out.pop_back();
}

}  // namespace

Result<ActivityRequest> decodeActivityRequest(std::string_view payload) {
  ActivityRequest request;
  const json::Member members[] = {
      {"id", &request.Id},     {"body", &request.Body},     {"path", &request.Path},
      {"port", &request.Port}, {"secure", &request.Secure}, {"verb", &request.Verb},
  };
  if (Status st = json::ReadRecord(payload, "web.simulatorRequest", members); !st) {
    return std::move(st).error();
  }
  return request;
}

Result<std::string> marshalSimulatorResponse(const ActivityResponse& response) {
  // Written straight from the activity response, so that a large body is not copied first.
  std::string out;
  // The fixed text takes 33 bytes, leaving 15 for the status number; escapes may still make the
  // string grow.
  out.reserve(response.Id.size() + response.Body.size() + 48);
  json::Writer w(out, json::Mode::kHtmlSafe);
  w.BeginObject();
  w.Key("id");
  w.String(response.Id);
  w.Key("statusCode");
  w.Int(response.StatusCode);
  w.Key("body");
  w.String(response.Body);
  w.EndObject();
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

std::string ResponseMessage(const ActivityResponse& response, Marshaller marshal) {
  Result<std::string> message = marshal(response);
  // The fallback keeps the Id but replaces the status and body with 500 and the error text.
  if (!message) return fallbackMessage(response.Id, message.error().Text());
  return std::move(message).value();
}

}  // namespace dramlet::domain

// The two wire messages on the simulator connection, each one JSON text in one WebSocket
// message: the activity request (simulator to us) and the activity response (us to the
// simulator), plus the fallback message sent when a response cannot be written. Pure
// functions of their inputs, safe from any thread; no Asio here.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "domain/activity.h"
#include "json/json.h"

namespace dramlet::domain {

// Reads one request message (the whole payload, text or binary; keys "id", "body", "path",
// "port", "secure", "verb", none required, a missing key leaving its member empty) into a new
// ActivityRequest. Fails with the JSON reader's text (syntax error or type mismatch), which names
// the record "web.simulatorRequest"; the message null gives a request with every member empty.
Result<ActivityRequest> decodeActivityRequest(std::string_view payload);

// The response message for `response`: {"id":..,"statusCode":..,"body":..}, all three always
// present, written compactly in HTML-safe mode. Always valid UTF-8 (invalid bytes are escaped
// as \ufffd). Cannot fail with these records; the Result is the marshaller's contract.
Result<std::string> marshalSimulatorResponse(const ActivityResponse& response);

// The five-line message sent in place of a response the marshaller could not write: status
// 500 and the body "failed to marshal reponse: " + errorText, with `id` and `errorText`
// escaped as JSON string content in HTML-safe mode:
//   {
//      "id": "<id>",
//      "statusCode": 500,
//      "body":"failed to marshal reponse: <errorText>"
//   }
// (lines joined by line feeds, none after the last).
std::string fallbackMessage(std::string_view id, std::string_view errorText);

// Turns a finished activity into the bytes of one response message.
using Marshaller = Result<std::string> (*)(const ActivityResponse& response);

// The message sent for `response`: what `marshal` writes, or, when it fails, the fallback
// message with the marshaller's error text. Never empty.
std::string ResponseMessage(const ActivityResponse& response,
                            Marshaller marshal = marshalSimulatorResponse);

}  // namespace dramlet::domain

/*
 * Checks the messages of an activity in both directions. Incoming JSON goes through
 * decodeActivityRequest, whose fields, body and exact error texts are compared. Outgoing responses
 * go through marshalSimulatorResponse, or through fallbackMessage when marshalling fails, and
 * ResponseMessage chooses between the two. The expected strings are complete, so a change of key
 * order, spacing or escaping fails a test.
 */
#include "domain/messages.h"

#include <gtest/gtest.h>

#include <string>

namespace dramlet::domain {
namespace {

using namespace std::string_literals;

std::string postBody(const ActivityRequest& request) {
  std::string out;
  EXPECT_TRUE(json::AppendBody(out, request.Body, json::Mode::kHtmlSafe).ok());
  return out;
}

TEST(DecodeActivityRequestTest, ExampleMessage) {
  const auto request =
      decodeActivityRequest(R"({"id":"a1","verb":"POST","port":8080,"path":"/x","secure":true,)"
                            R"("body":{"b":1,"a":"<"}})");
  ASSERT_TRUE(request.ok()) << request.error().Text();
  EXPECT_EQ(request->Id, "a1");
  EXPECT_EQ(request->Verb, "POST");
  EXPECT_EQ(request->Port, 8080);
  EXPECT_EQ(request->Path, "/x");
  EXPECT_TRUE(request->Secure);
  EXPECT_EQ(postBody(*request), R"({"a":"\u003c","b":1})");
}

TEST(DecodeActivityRequestTest, KeysAndBodies) {
  struct Case {
    const char* name;
    std::string message;
    std::string id;
    std::string verb;
    std::string body;  // as written for the POST
  };
  // Keys match whatever their case, so "id" and "Id" fill the same field and the later one stays.
  // A missing body and a null one both end as null, but {} stays {}. Numbers are rewritten from
  // their double value: 0.0000001 becomes 1e-7, and 1e-400, too small for a double, becomes 0
  // without an error.
  const Case cases[] = {
      {"upper-case keys", R"({"ID":"a1","VERB":"POST"})", "a1", "POST", "null"},
      {"later folded key wins", R"({"id":"first","Id":"second"})", "second", "", "null"},
      {"extra key ignored", R"({"id":"a1","priority":{"x":[1,2]},"verb":"POST"})", "a1", "POST",
       "null"},
      {"body null", R"({"id":"a1","body":null})", "a1", "", "null"},
      {"body empty", R"({"id":"a1","body":{}})", "a1", "", "{}"},
      {"message null", "null", "", "", "null"},
      {"NUL escaped in a string", R"({"id":"a\u0000b"})", "a\0b"s, "", "null"},
      {"small and large numbers", R"({"body":{"s":0.0000001,"l":1e21,"z":1e-400}})", "", "",
       R"({"l":1e+21,"s":1e-7,"z":0})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto request = decodeActivityRequest(c.message);
    ASSERT_TRUE(request.ok()) << request.error().Text();
    EXPECT_EQ(request->Id, c.id);
    EXPECT_EQ(request->Verb, c.verb);
    EXPECT_EQ(postBody(*request), c.body);
  }
}

TEST(DecodeActivityRequestTest, NullMessageGivesEmptyRequest) {
  // A bare null is a valid message that sets nothing, so each field keeps its default and the body
  // stays absent rather than empty.
  const auto request = decodeActivityRequest("null");
  ASSERT_TRUE(request.ok());
  EXPECT_EQ(request->Path, "");
  EXPECT_EQ(request->Port, 0);
  EXPECT_FALSE(request->Secure);
  EXPECT_FALSE(request->Body.has_value());
}

TEST(DecodeActivityRequestTest, Failures) {
  struct Case {
    std::string message;
    std::string error;
  };
  // The port must be written as an integer: 8080.0 and 8e3 are refused although their values are
  // whole. 1e400 fails because it exceeds the range of a double, unlike the tiny 1e-400, which is
  // accepted as 0. The last message needs the s suffix: without it the string would end at the raw
  // NUL, and the error would be about truncated input instead.
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {R"({"id":"a1"} x)", "invalid character 'x' after top-level value"},
      {R"({"id":"a1"}{})", "invalid character '{' after top-level value"},
      {"[]", "json: cannot unmarshal array into value of type web.simulatorRequest"},
      {R"({"port":"8080"})",
       "json: cannot unmarshal string into field web.simulatorRequest.port of type int64"},
      {R"({"port":8080.0})",
       "json: cannot unmarshal number 8080.0 into field web.simulatorRequest.port of type int64"},
      {R"({"port":8e3})",
       "json: cannot unmarshal number 8e3 into field web.simulatorRequest.port of type int64"},
      {R"({"secure":"true"})",
       "json: cannot unmarshal string into field web.simulatorRequest.secure of type bool"},
      {R"({"body":[]})",
       "json: cannot unmarshal array into field web.simulatorRequest.body of type object"},
      {R"({"body":"{}"})",
       "json: cannot unmarshal string into field web.simulatorRequest.body of type object"},
      {R"({"id":"a1","body":{"n":1e400}})",
       "json: cannot unmarshal number 1e400 into field web.simulatorRequest.body of type "
       "float64"},
      {"{\"id\":\"a\0b\"}"s, R"(invalid character '\x00' in string literal)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const auto request = decodeActivityRequest(c.message);
    ASSERT_FALSE(request.ok());
    EXPECT_EQ(request.error().Text(), c.error);
  }
}

TEST(DecodeActivityRequestTest, EveryTruncationEndsEarly) {
  // Mixes escapes, a surrogate pair, a negative port, an exponent and nested values, so that cuts
  // fall inside each kind of token.
  const std::string message =
      R"({"id":"a\u00e9\"1","verb":"POST","port":-8080,"path":"/x y","secure":false,)"
      R"("body":{"n":[1.5e-7,true,null,{"k":"v"}],"s":"\ud83d\ude00"}})";
  ASSERT_TRUE(decodeActivityRequest(message).ok());
  // The object is complete only at its last brace, so each shorter prefix, from the empty one on,
  // must give the same error. A cut such as "port":- or half an escape must count as early end,
  // not as an invalid character.
  for (std::size_t n = 0; n < message.size(); ++n) {
    SCOPED_TRACE(n);
    const auto request = decodeActivityRequest(message.substr(0, n));
    ASSERT_FALSE(request.ok());
    EXPECT_EQ(request.error().Text(), "unexpected end of JSON input");
  }
}

TEST(MarshalSimulatorResponseTest, WritesThreeKeysHtmlSafe) {
  struct Case {
    const char* name;
    ActivityResponse response;
    std::string message;
  };
  // The body travels as a JSON string, so JSON inside it is quoted again: {"ok":true} becomes
  // "{\"ok\":true}". The status is written as given, even -1.
  const Case cases[] = {
      {"plain",
       {"a1", 200, R"({"ok":true})"},
       R"({"id":"a1","statusCode":200,"body":"{\"ok\":true}"})"},
      {"html characters in id",
       {"a<b&c", 404, "not found"},
       R"({"id":"a\u003cb\u0026c","statusCode":404,"body":"not found"})"},
      {"invalid byte in body",
       {"a1", 500, "x\xffy"},
       R"({"id":"a1","statusCode":500,"body":"x\ufffdy"})"},
      {"line separator in body",
       {"a1", 200, "x\u2028y"},
       R"({"id":"a1","statusCode":200,"body":"x\u2028y"})"},
      {"empty body", {"a1", 204, ""}, R"({"id":"a1","statusCode":204,"body":""})"},
      {"controls and NUL",
       {"", -1, "\0\n\x1f"s},
       R"({"id":"","statusCode":-1,"body":"\u0000\n\u001f"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto message = marshalSimulatorResponse(c.response);
    ASSERT_TRUE(message.ok());
    EXPECT_EQ(*message, c.message);
  }
}

TEST(FallbackMessageTest, FiveLinesWithEscapedValues) {
  EXPECT_EQ(fallbackMessage("a1", "boom"),
            "{\n"
            "   \"id\": \"a1\",\n"
            "   \"statusCode\": 500,\n"
            "   \"body\":\"failed to marshal reponse: boom\"\n"
            "}");
  // Both arguments are escaped before they enter the fixed layout; otherwise the quote in the id
  // would end its string early.
  EXPECT_EQ(fallbackMessage("a\"<1>", "bad \xff & \n"),
            "{\n"
            "   \"id\": \"a\\\"\\u003c1\\u003e\",\n"
            "   \"statusCode\": 500,\n"
            "   \"body\":\"failed to marshal reponse: bad \\ufffd \\u0026 \\n\"\n"
            "}");
}

TEST(FallbackMessageTest, IsWellFormedWithTheResponseKeys) {
  std::string id, body;
  std::int64_t status = 0;
  const json::Member members[] = {{"id", &id}, {"statusCode", &status}, {"body", &body}};
  // Reading the message back returns the id unchanged, but the invalid byte comes back as U+FFFD,
  // since the replacement cannot be undone.
  ASSERT_TRUE(json::ReadRecord(fallbackMessage("a<\"1", "x\xff"), "response", members).ok());
  EXPECT_EQ(id, "a<\"1");
  EXPECT_EQ(status, 500);
  EXPECT_EQ(body, "failed to marshal reponse: x\uFFFD");
}

// The message of a finished activity: the marshalled response, or the fallback message with
// the marshaller's failure in it.
TEST(ResponseMessageTest, MarshalledOrTheFallbackMessage) {
  const ActivityResponse response{"m<1>", 200, "fine"};
  EXPECT_EQ(ResponseMessage(response), marshalSimulatorResponse(response).value());
  // Stands in for the marshaller to force the failure path. The fallback takes only the id and the
  // error text, so the response's 200 and "fine" are not in the message, which reports 500.
  const Marshaller failing = [](const ActivityResponse&) -> Result<std::string> {
    return Error("no way");
  };
  EXPECT_EQ(ResponseMessage(response, failing), fallbackMessage("m<1>", "no way"));
}

}  // namespace
}  // namespace dramlet::domain

/*
 * Compares, character for character, the text AppendLogJson writes for a request and for a
 * response. The function adds to the string it is given, so text already there, such as a prefix,
 * stays in front. Member order, escaping and the form of a missing body are therefore fixed
 * together.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "domain/activity.h"

namespace dramlet::domain {
namespace {

TEST(ActivityLogJsonTest, RequestMembersInDeclaredOrderPlainMode) {
  ActivityRequest request;
  request.Id = "a<1>";
  request.Body = json::Object{{"b", json::Value(1.0)}, {"a", json::Value(std::string("&"))}};
  request.Path = "/x\u2028";
  request.Port = -8080;
  request.Secure = true;
  request.Verb = "POST";
  std::string out = "request=";
  AppendLogJson(out, request);
  // Body keys come out sorted, a before b although b was given first; < and & stay plain, while
  // U+2028 is still escaped.
  EXPECT_EQ(out, R"(request={"Id":"a<1>","Body":{"a":"&","b":1},"Path":"/x\u2028","Port":-8080,)"
                 R"("Secure":true,"Verb":"POST"})");
}

TEST(ActivityLogJsonTest, AbsentBodyIsNullAndEmptyBodyIsBraces) {
  ActivityRequest request;
  std::string absent;
  AppendLogJson(absent, request);
  EXPECT_EQ(absent, R"({"Id":"","Body":null,"Path":"","Port":0,"Secure":false,"Verb":""})");
  request.Body = json::Object{};
  std::string empty;
  AppendLogJson(empty, request);
  EXPECT_EQ(empty, R"({"Id":"","Body":{},"Path":"","Port":0,"Secure":false,"Verb":""})");
}

TEST(ActivityLogJsonTest, BodyThatCannotBeWrittenShowsAsNull) {
  ActivityRequest request;
  // NaN has no JSON form: the whole body becomes null, and the other members are still written.
  request.Body = json::Object{{"n", json::Value(std::numeric_limits<double>::quiet_NaN())}};
  std::string out;
  AppendLogJson(out, request);
  EXPECT_EQ(out, R"({"Id":"","Body":null,"Path":"","Port":0,"Secure":false,"Verb":""})");
}

TEST(ActivityLogJsonTest, Response) {
  ActivityResponse response{"id\xff", std::numeric_limits<std::int64_t>::min(), "<not found>"};
  std::string out;
  AppendLogJson(out, response);
  EXPECT_EQ(out, R"({"Id":"id\ufffd","StatusCode":-9223372036854775808,"Body":"<not found>"})");
  std::string empty;
  AppendLogJson(empty, ActivityResponse{});
  EXPECT_EQ(empty, R"({"Id":"","StatusCode":0,"Body":""})");
}

}  // namespace
}  // namespace dramlet::domain

/*
 * Feeds the scenario parser one text with a line for each kind of step it must read, then a table
 * of short texts it must refuse. The accepted steps are checked in the order of their lines; a
 * refusal is judged by its message, which must name the line at fault.
 */
#include "simulator/scenario.h"

#include <gtest/gtest.h>

namespace dramlet::tools {
namespace {

TEST(ScenarioTest, ReadsEveryKindOfStep) {
  const char* text = R"(# a comment, then a blank line

{"request":{"id":"a1","verb":"POST","port":"$RESOURCE","path":"/x","body":{"b":1,"a":2}}}
{"request":{"id":"a2","port":9},"binary":true}
{"raw":" not json ","binary":false}
{"sleep_ms":200}
{"wait_answers":3}
{"wait_answers":1,"timeout_ms":50}
{"ping":"p"}
{"close":1011,"reason":"restarting"}
{"drop":true}
)";
  Result<std::vector<Step>> steps = ParseScenario(text, 8123);
  ASSERT_TRUE(steps.ok()) << steps.error().Text();
  // Eleven lines less the comment and the blank leave nine steps. The check must be fatal, since
  // s[0] to s[8] are read below.
  ASSERT_EQ(steps->size(), 9u);
  const std::vector<Step>& s = *steps;
  using K = Step::Kind;

  EXPECT_EQ(s[0].kind, K::kSend);
  // The resource's port is put in, the key order kept.
  EXPECT_EQ(s[0].text, R"({"id":"a1","verb":"POST","port":8123,"path":"/x","body":{"b":1,"a":2}})");
  EXPECT_FALSE(s[0].binary);
  EXPECT_EQ(s[0].line, 3);
  EXPECT_TRUE(s[1].binary);
  EXPECT_EQ(s[2].text, " not json ");
  EXPECT_EQ(s[3].kind, K::kSleep);
  EXPECT_EQ(s[3].number, 200);
  EXPECT_EQ(s[4].kind, K::kWaitAnswers);
  EXPECT_EQ(s[4].number, 3);
  EXPECT_EQ(s[4].timeoutMs, kDefaultWaitTimeoutMs);
  EXPECT_EQ(s[5].timeoutMs, 50);
  EXPECT_EQ(s[6].kind, K::kPing);
  EXPECT_EQ(s[6].text, "p");
  EXPECT_EQ(s[7].kind, K::kClose);
  EXPECT_EQ(s[7].number, 1011);
  EXPECT_EQ(s[7].text, "restarting");
  EXPECT_EQ(s[8].kind, K::kDrop);
}

TEST(ScenarioTest, RefusesMistakesWithTheirLine) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<int64_t> resourcePort;
    std::string error;
  };
  const Case cases[] = {
      {"not JSON", "{\"sleep_ms\":1}\n{sleep", std::nullopt, "line 2: not JSON: *"},
      {"not an object", "[1]", std::nullopt, "line 1: not a JSON object"},
      {"unknown step", R"({"jump":1})", std::nullopt, "line 1: unknown step"},
      {"stray key", R"({"sleep_ms":1,"binary":true})", std::nullopt,
       "line 1: unexpected key \"binary\""},
      {"resource port missing", R"({"request":{"port":"$RESOURCE"}})", std::nullopt,
       "line 1: \"$RESOURCE\" needs --resource-port"},
      {"negative sleep", R"({"sleep_ms":-1})", std::nullopt,
       "line 1: \"sleep_ms\" needs a whole number from 0 to 3600000"},
      {"close code out of range", R"({"close":999})", std::nullopt,
       "line 1: \"close\" needs a whole number from 1000 to 4999"},
      {"raw not a string", R"({"raw":1})", std::nullopt, "line 1: \"raw\" needs a string"},
      {"ping too long", "{\"ping\":\"" + std::string(126, 'p') + "\"}", std::nullopt,
       "line 1: a ping payload holds at most 125 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::vector<Step>> steps = ParseScenario(c.text, c.resourcePort);
    ASSERT_FALSE(steps.ok());
    if (c.error.ends_with("*")) {
      EXPECT_TRUE(steps.error().Text().starts_with(c.error.substr(0, c.error.size() - 1)))
          << steps.error().Text();
    } else {
      EXPECT_EQ(steps.error().Text(), c.error);
    }
  }
}

}  // namespace
}  // namespace dramlet::tools

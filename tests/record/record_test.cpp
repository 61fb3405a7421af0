/*
 * Checks the line format of a session recording in both directions: lines built by
 * AppendHeaderLine and AppendEntryLine are compared with literal text or given to ParseRecording,
 * and what it returns is compared with what went in. Two small helpers make a valid header line
 * and entry line, and the tests join these with damaged or hand-written ones. A text that opens
 * with something other than a readable header is refused whole, while a broken entry line after
 * the header costs only itself. Times are formatted and parsed in tests of their own, and the last
 * test goes through a real file.
 */
#include "record/record.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

namespace dramlet::record {
namespace {

using std::chrono::system_clock;
using namespace std::chrono_literals;

// The values are fixed because tests repeat them literally. The version must stay at 1, the
// highest this client reads: with 2, ParseRecording would refuse what these tests build.
Header sampleHeader() { return Header{1, "1.4.0", "sim.example:443", "2026-12-18T04:15:18.123Z"}; }

// The text ends with its newline, so lines can be joined with + alone.
std::string headerLine() {
  std::string out;
  AppendHeaderLine(out, sampleHeader());
  return out;
}

// Time and duration are constants that the read-back test repeats. The last character is the
// newline, which some tests cut off with size() - 1 to get an unfinished or edited line.
std::string entryLine(const std::string& request, const std::string& answer) {
  std::string out;
  AppendEntryLine(out, Entry{"2026-12-18T04:15:19.001Z", 1.5, request, answer});
  return out;
}

// The whole line is compared, so a change in key order, spacing or the final newline fails here
// even though a JSON parser would not mind.
TEST(RecordFormatTest, HeaderLineHasItsKeysInOrder) {
  EXPECT_EQ(headerLine(),
            "{\"recording\":\"dramlet-session\",\"formatVersion\":1,\"clientVersion\":\"1.4.0\","
            "\"simulator\":\"sim.example:443\",\"startedAt\":\"2026-12-18T04:15:18.123Z\"}\n");
}

TEST(RecordFormatTest, EntryLineRoundsTheDurationToMilliseconds) {
  struct Case {
    const char* name;
    double durationMs;
    const char* written;
  };
  // Durations are milliseconds kept to thousandths: 12.34567 is 12345.67 thousandths, which rounds
  // to 12346 and is written 12.346, while 0.0004 is 0.4 of one and becomes 0. JSON has no spelling
  // for NaN or infinity, so these are written as 0, as negative values are. 1e308 times a thousand
  // would overflow a double, so it is expected unchanged.
  const Case cases[] = {
      {"three decimals kept", 12.345, "12.345"},
      {"rounded past three", 12.34567, "12.346"},
      {"whole", 3, "3"},
      {"below a microsecond", 0.0004, "0"},
      {"negative", -2, "0"},
      {"not a number", std::nan(""), "0"},
      {"infinite", std::numeric_limits<double>::infinity(), "0"},
      {"too large to keep thousandths", 1e308, "1e+308"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    AppendEntryLine(out, Entry{"2026-12-18T04:15:19.001Z", c.durationMs, "{\"a\":1}", "<b>"});
    EXPECT_EQ(out, std::string("{\"receivedAt\":\"2026-12-18T04:15:19.001Z\",\"durationMs\":") +
                       c.written + ",\"request\":\"{\\\"a\\\":1}\",\"answer\":\"<b>\"}\n");
  }
}

TEST(RecordFormatTest, AwkwardMessagesComeBackByteForByte) {
  std::string controls;
  // Starts at the zero byte, so the message holds a NUL in its first place; code that took it for
  // a C string would see it as empty.
  for (int c = 0; c < 0x20; ++c) controls.push_back(static_cast<char>(c));
  controls += "\x7f";
  // 2 << 20 is 2097152 bytes, with a quote at every 997th, which makes 2104 characters to escape.
  // As 997 is odd, the quotes fall at shifting offsets within any power-of-two block.
  std::string big(2 << 20, 'x');
  for (std::size_t i = 0; i < big.size(); i += 997) big[i] = '"';
  struct Case {
    const char* name;
    std::string message;
  };
  const Case cases[] = {
      {"empty", ""},
      {"quotes and backslashes", R"({"body":"say \"hi\" \\ \/ bye"})"},
      {"control bytes", controls},
      {"line breaks", "a\nb\r\nc\n"},
      {"unicode", "caf\u00e9 \u65e5\u672c \U0001F600 \u2028\u2029 \uFEFF"},
      {"html characters", "<script>&amp;</script>"},
      {"a big body", big},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The answer gets an extra "!" so that a mix-up of request and answer shows.
    const std::string line = entryLine(c.message, c.message + "!");
    // find gives the first newline, so a raw one let through from a message such as "a\nb" would
    // turn up before the end and fail.
    EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line, ended by its newline";
    Result<Recording> rec = ParseRecording(headerLine() + line);
    ASSERT_TRUE(rec.ok()) << rec.error().Text();
    ASSERT_EQ(rec->entries.size(), 1u);
    EXPECT_TRUE(rec->skipped.empty());
    EXPECT_EQ(rec->entries[0].request, c.message);
    EXPECT_EQ(rec->entries[0].answer, c.message + "!");
    EXPECT_EQ(rec->entries[0].receivedAt, "2026-12-18T04:15:19.001Z");
    // 1.5 has an exact binary form and fewer than three decimals, so plain equality holds after
    // the round trip.
    EXPECT_EQ(rec->entries[0].durationMs, 1.5);
  }
}

TEST(RecordFormatTest, HeaderReadBack) {
  Result<Recording> rec = ParseRecording(headerLine());
  ASSERT_TRUE(rec.ok()) << rec.error().Text();
  EXPECT_EQ(rec->header.formatVersion, 1);
  EXPECT_EQ(rec->header.clientVersion, "1.4.0");
  EXPECT_EQ(rec->header.simulator, "sim.example:443");
  EXPECT_EQ(rec->header.startedAt, "2026-12-18T04:15:18.123Z");
  ASSERT_EQ(rec->sessions.size(), 1u);
  // firstEntry is an index into entries. For a session without entries it equals entries.size(),
  // here 0, and must not be used to read an element.
  EXPECT_EQ(rec->sessions[0].firstEntry, 0u);
  EXPECT_TRUE(rec->entries.empty());
}

TEST(RecordFormatTest, FormatsAndParsesTimes) {
  struct Case {
    const char* name;
    system_clock::time_point t;
    const char* text;
  };
  const system_clock::time_point epoch{};
  // One millisecond before the epoch is second -1 plus 999 ms, so the split must round down;
  // rounding toward zero would leave a negative fraction. The leap day is in 2000, a century year
  // that has one because it divides by 400.
  const Case cases[] = {
      {"the epoch", epoch, "1970-01-01T00:00:00.000Z"},
      {"milliseconds", epoch + 1797567318123ms, "2026-12-18T04:15:18.123Z"},
      {"a leap day", epoch + 951782400s + 7ms, "2000-02-29T00:00:00.007Z"},
      {"before the epoch", epoch - 1ms, "1969-12-31T23:59:59.999Z"},
      {"every digit at its widest", epoch + 7258118399999ms, "2199-12-31T23:59:59.999Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatTime(c.t), c.text);
    Result<system_clock::time_point> back = ParseTime(c.text);
    ASSERT_TRUE(back.ok()) << back.error().Text();
    EXPECT_EQ(*back, c.t);
  }
  // Truncated to the millisecond, never rounded up into the next second.
  EXPECT_EQ(FormatTime(epoch + 999999us), "1970-01-01T00:00:00.999Z");
}

TEST(RecordFormatTest, ParseTimeTakesFractionsAndRefusesOtherForms) {
  const system_clock::time_point epoch{};
  struct Good {
    const char* text;
    system_clock::time_point t;
  };
  // Digits past the sixth are dropped, not rounded: .123456789 gives 123456 microseconds, where
  // rounding would give 123457.
  for (const Good& c :
       {Good{"1970-01-01T00:00:01Z", epoch + 1s}, Good{"1970-01-01T00:00:00.5Z", epoch + 500ms},
        Good{"1970-01-01T00:00:00.123456789Z", epoch + 123456us}}) {
    SCOPED_TRACE(c.text);
    Result<system_clock::time_point> t = ParseTime(c.text);
    ASSERT_TRUE(t.ok()) << t.error().Text();
    EXPECT_EQ(*t, c.t);
  }
  // Each text breaks one rule: a missing time or Z, an offset in place of Z, a space for the T, a
  // field out of range, a point without digits, or something after the Z. 30 February has a day
  // and a month that are each in range, so it takes a check of the two together.
  for (const char* bad :
       {"", "2026-12-18", "2026-12-18T04:15:18.123", "2026-12-18T04:15:18.123+01:00",
        "2026-12-18 04:15:18Z", "2026-13-18T04:15:18Z", "2026-02-30T04:15:18Z",
        "2026-12-18T24:00:00Z", "2026-12-18T04:15:18.Z", "2026-12-18T04:15:18.1Zx"}) {
    SCOPED_TRACE(bad);
    Result<system_clock::time_point> t = ParseTime(bad);
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().Text(),
              std::string("not a UTC time of the form 2006-01-02T15:04:05.000Z: \"") + bad + "\"");
  }
}

TEST(RecordFormatTest, RefusesWhatIsNotARecording) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  const std::string notOne = "not a dramlet session recording";
  // Thirty characters of the header line are exactly {"recording":"dramlet-session", so the tag is
  // complete but the object is never closed. Only a header with the right tag and a version gets
  // the message about a newer format; another tag gets the general one whatever its version.
  const Case cases[] = {
      {"empty", "", notOne},
      {"blank lines only", "\n \n", notOne},
      {"a scenario", "{\"activities\":[]}\n", notOne},
      {"an entry first", entryLine("a", "b") + headerLine(), notOne},
      {"another tag", "{\"recording\":\"other\",\"formatVersion\":1}\n", notOne},
      {"a header cut short", headerLine().substr(0, 30), notOne},
      {"a header without its version",
       "{\"recording\":\"dramlet-session\",\"clientVersion\":\"1\",\"simulator\":\"h:1\","
       "\"startedAt\":\"x\"}\n",
       notOne},
      {"text", "hello\nworld\n", notOne},
      {"a newer format",
       "{\"recording\":\"dramlet-session\",\"formatVersion\":2,\"clientVersion\":\"9\","
       "\"simulator\":\"h:1\",\"startedAt\":\"x\"}\n",
       "recording format version 2 is newer than this client reads (1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Recording> rec = ParseRecording(c.text);
    ASSERT_FALSE(rec.ok());
    EXPECT_EQ(rec.error().Text(), c.error);
    // Bad content is kProtocol, unlike a file that cannot be opened or read, which is kOther.
    EXPECT_EQ(rec.error().Kind(), ErrorKind::kProtocol);
  }
}

TEST(RecordFormatTest, SkipsBrokenLinesByNumber) {
  const std::string e1 = entryLine("r1", "a1");
  const std::string e2 = entryLine("r2", "a2");
  const std::string e3 = entryLine("r3", "a3");
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> requests;
    std::vector<std::pair<std::size_t, std::string>> skipped;
  };
  const Case cases[] = {
      {"a last line cut short",
       headerLine() + e1 + e2 + e3.substr(0, e3.size() / 2),
       {"r1", "r2"},
       {{4, "the line is cut short"}}},
      {"a last line whole but for its newline",
       headerLine() + e1 + e2.substr(0, e2.size() - 1),
       {"r1", "r2"},
       {}},
      {"a malformed line in the middle",
       headerLine() + e1 + "{\"receivedAt\":\n" + e2,
       {"r1", "r2"},
       {{3, "unexpected end of JSON input"}}},
      {"blank lines count but are not skipped lines",
       headerLine() + "\n" + e1 + "   \n" + "[1]\n" + e2,
       {"r1", "r2"},
       {{5, "not a JSON object"}}},
      {"missing and mistyped members",
       headerLine() + "{\"receivedAt\":\"t\",\"durationMs\":1,\"request\":\"r\"}\n" +
           "{\"receivedAt\":\"t\",\"durationMs\":\"1\",\"request\":\"r\",\"answer\":\"a\"}\n" +
           "{\"receivedAt\":\"t\",\"durationMs\":1,\"request\":{},\"answer\":\"a\"}\n" + e1,
       {"r1"},
       {{2, "missing \"answer\""},
        {3, "\"durationMs\" is not a number"},
        {4, "\"request\" is not a string"}}},
      {"carriage returns of an edited file",
       headerLine() + e1.substr(0, e1.size() - 1) + "\r\n",
       {"r1"},
       {}},
      {"unknown members are ignored",
       headerLine() +
           "{\"receivedAt\":\"t\",\"durationMs\":1,\"request\":\"r9\",\"answer\":\"a\",\"x\":[]}\n",
       {"r9"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Recording> rec = ParseRecording(c.text);
    ASSERT_TRUE(rec.ok()) << rec.error().Text();
    std::vector<std::string> requests;
    for (const Entry& e : rec->entries) requests.push_back(e.request);
    EXPECT_EQ(requests, c.requests);
    // Copied into pairs so that one comparison covers the count, order, numbers and reasons.
    std::vector<std::pair<std::size_t, std::string>> skipped;
    for (const SkippedLine& s : rec->skipped) skipped.emplace_back(s.number, s.reason);
    EXPECT_EQ(skipped, c.skipped);
  }
}

TEST(RecordFormatTest, AppendedSessionsEachStartWithTheirHeader) {
  Header second = sampleHeader();
  second.startedAt = "2026-12-19T00:00:00.000Z";
  // The finished text has nine lines: header, r1, r2, second header, r3, newer header, r4, header,
  // r5.
  std::string text = headerLine() + entryLine("r1", "a1") + entryLine("r2", "a2");
  AppendHeaderLine(text, second);
  text += entryLine("r3", "a3");
  text +=
      "{\"recording\":\"dramlet-session\",\"formatVersion\":3,\"clientVersion\":\"9\","
      "\"simulator\":\"h:1\",\"startedAt\":\"x\"}\n";
  // r4 is well formed, but it belongs to the header before it, which cannot be read. It must be
  // skipped and not credited to the second session; the next readable header ends the skipping.
  text += entryLine("r4", "a4");
  AppendHeaderLine(text, sampleHeader());
  text += entryLine("r5", "a5");

  Result<Recording> rec = ParseRecording(text);
  ASSERT_TRUE(rec.ok()) << rec.error().Text();
  EXPECT_EQ(rec->header.startedAt, "2026-12-18T04:15:18.123Z");
  ASSERT_EQ(rec->sessions.size(), 3u);
  EXPECT_EQ(rec->sessions[0].firstEntry, 0u);
  EXPECT_EQ(rec->sessions[1].header.startedAt, "2026-12-19T00:00:00.000Z");
  EXPECT_EQ(rec->sessions[1].firstEntry, 2u);
  // The index counts kept entries only: r1, r2 and r3 come before, r4 does not, so r5 is at 3.
  EXPECT_EQ(rec->sessions[2].firstEntry, 3u);
  ASSERT_EQ(rec->entries.size(), 4u);
  EXPECT_EQ(rec->entries[3].request, "r5");
  // The newer session's header and its entry are left out, by line number.
  ASSERT_EQ(rec->skipped.size(), 2u);
  EXPECT_EQ(rec->skipped[0].number, 6u);
  EXPECT_EQ(rec->skipped[0].reason,
            "recording format version 3 is newer than this client reads (1)");
  EXPECT_EQ(rec->skipped[1].number, 7u);
  EXPECT_EQ(rec->skipped[1].reason, "an entry of a session in a newer format");
}

TEST(RecordFileTest, ReadsAFileAndNamesOneItCannotRead) {
  const std::string path = ::testing::TempDir() + "record_test_read.jsonl";
  {
    // The block closes the stream, which flushes it, before ReadRecording opens the file.
    std::ofstream f(path, std::ios::binary);
    f << headerLine() << entryLine("r1", "a1");
  }
  Result<Recording> rec = ReadRecording(path);
  ASSERT_TRUE(rec.ok()) << rec.error().Text();
  ASSERT_EQ(rec->entries.size(), 1u);
  EXPECT_EQ(rec->entries[0].answer, "a1");
  std::remove(path.c_str());

  Result<Recording> missing = ReadRecording(path);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Kind(), ErrorKind::kOther);
  EXPECT_EQ(missing.error().Text(), "open " + path + ": No such file or directory");

  // Linux lets a directory be opened for reading and fails only the read, so this error starts
  // with "read" where the missing file's starts with "open".
  Result<Recording> dir = ReadRecording(::testing::TempDir());
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().Kind(), ErrorKind::kOther);
  EXPECT_EQ(dir.error().Text(), "read " + ::testing::TempDir() + ": Is a directory");
}

}  // namespace
}  // namespace dramlet::record

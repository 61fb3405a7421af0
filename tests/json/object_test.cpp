#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "json/json.h"

namespace dramlet::json {
namespace {

std::vector<std::string> keys(const Object& o) {
  std::vector<std::string> out;
  for (const auto& [key, value] : o) out.push_back(key);
  return out;
}

TEST(ObjectTest, KeepsKeysInByteOrderAndTheLastOfARepeatedKey) {
  const Object o{{"b", Value(1.0)}, {"\xC3\xA9", Value(2.0)}, {"ab", Value(3.0)},
                 {"", Value(4.0)},  {"B", Value(5.0)},        {"b", Value(6.0)},
                 {"a", Value(7.0)}, {"ab", Value(8.0)}};
  // Bytes compare unsigned: a UTF-8 lead byte sorts after every ASCII letter.
  EXPECT_EQ(keys(o), (std::vector<std::string>{"", "B", "a", "ab", "b", "\xC3\xA9"}));
  EXPECT_EQ(o.at("b"), Value(6.0));
  EXPECT_EQ(o.at("ab"), Value(8.0));
  EXPECT_EQ(o.size(), 6u);
}

TEST(ObjectTest, LookupInsertAndErase) {
  Object o{{"m", Value(1.0)}};
  EXPECT_EQ(o.count("m"), 1u);
  EXPECT_EQ(o.count("n"), 0u);
  EXPECT_EQ(o.find("n"), o.end());
  EXPECT_THROW((void)o.at("n"), std::out_of_range);

  EXPECT_FALSE(o.try_emplace("m", 2.0).second);  // never overwrites
  EXPECT_TRUE(o.try_emplace("z", 3.0).second);
  EXPECT_TRUE(o.insert_or_assign("a", Value(true)).second);
  EXPECT_FALSE(o.insert_or_assign("z", Value(4.0)).second);
  o["k"] = std::string("v");
  EXPECT_EQ(o["new"], Value());  // inserted as null

  EXPECT_EQ(keys(o), (std::vector<std::string>{"a", "k", "m", "new", "z"}));
  EXPECT_EQ(o.at("m"), Value(1.0));
  EXPECT_EQ(o.at("z"), Value(4.0));
  EXPECT_EQ(o.find("k")->second, Value(std::string("v")));

  EXPECT_EQ(o.erase("new"), 1u);
  EXPECT_EQ(o.erase("new"), 0u);
  o.erase(o.find("a"));
  EXPECT_EQ(keys(o), (std::vector<std::string>{"k", "m", "z"}));
  EXPECT_EQ(o, (Object{{"z", Value(4.0)}, {"m", Value(1.0)}, {"k", Value(std::string("v"))}}));
}

// Objects of every size around the point where sorting changes method, keys out of order and
// repeated: the reader must agree with an ordered map that keeps the last value of each key.
TEST(ObjectTest, ReaderAgreesWithAnOrderedMapOnRepeatsAndOrder) {
  for (int size : {1, 2, 7, 16, 17, 40, 300}) {
    SCOPED_TRACE(size);
    std::string text = "{";
    std::map<std::string, double> want;
    for (int i = 0; i < size; ++i) {
      // Keys descend, and every third one repeats an earlier key.
      const int k = i % 3 == 2 ? (i * 7) % (i + 1) : size - i;
      const std::string key = "k" + std::to_string(k);
      if (i > 0) text += ",";
      text += "\"" + key + "\":" + std::to_string(i);
      want[key] = i;
    }
    text += "}";
    Result<Value> value = ReadValue(text);
    ASSERT_TRUE(value.ok()) << value.error().Text();
    const Object& got = std::get<Object>(value->get());
    ASSERT_EQ(got.size(), want.size());
    auto it = got.begin();
    for (const auto& [key, number] : want) {
      EXPECT_EQ(it->first, key);
      EXPECT_EQ(it->second, Value(number));
      ++it;
    }
  }
}

}  // namespace
}  // namespace dramlet::json

#include <gtest/gtest.h>

#include <cmath>

#include "platform/json.hpp"

namespace agent::platform {
namespace {

TEST(JsonWriter, WritesThePeersExactForm) {
  struct Case {
    Json value;
    const char* want;
  };
  const Case cases[] = {
      {Json::parse(R"({"b":1,"a":"x","C":null})"), R"({"C":null,"a":"x","b":1})"},
      {Json("<a href=\"x\">&</a>"), R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {Json("line\nfeed\ttab\r\x01"), R"("line\nfeed\ttab\r\u0001")"},
      {Json("back\\slash"), R"("back\\slash")"},
      {Json("\xe2\x80\xa8\xe2\x80\xa9"), R"("\u2028\u2029")"},
      {Json("bad\xff utf8\xc3"), "\"bad\xef\xbf\xbd utf8\xef\xbf\xbd\""},
      {Json("中文"), "\"中文\""},
      {Json(3), "3"},
      {Json(-7), "-7"},
      {Json(18446744073709551615ULL), "18446744073709551615"},
      {Json(3.0), "3"},
      {Json(0.1), "0.1"},
      {Json(1.5), "1.5"},
      {Json(123456789.0), "123456789"},
      {Json(1e20), "100000000000000000000"},
      {Json(12345678901234567168.0), "12345678901234567000"},
      {Json(-0.5), "-0.5"},
      {Json(123.456), "123.456"},
      {Json(1e21), "1e+21"},
      {Json(1.5e300), "1.5e+300"},
      {Json(0.000001), "0.000001"},
      {Json(1e-7), "1e-7"},
      {Json(1.5e-10), "1.5e-10"},
      {Json(-2.5e-7), "-2.5e-7"},
      {Json(1e-100), "1e-100"},
      {Json(0.0), "0"},
      {Json(true), "true"},
      {Json::array({1, "a", nullptr}), R"([1,"a",null])"},
      {Json::object(), "{}"},
      {Json::array(), "[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToJson(c.value), c.want) << c.want;
}

TEST(JsonWriter, OrderedRecordsKeepDeclarationOrder) {
  OrderedJson rec;
  rec["taskId"] = "t";
  rec["BusinessId"] = 5;
  rec["dockerParam"] = nullptr;
  EXPECT_EQ(ToJson(rec), R"({"taskId":"t","BusinessId":5,"dockerParam":null})");
}

TEST(JsonWriter, NonFiniteNumbersDoNotBreakTheDocument) {
  EXPECT_EQ(ToJson(Json(std::nan(""))), "null");
}

struct Rec {
  std::string name;
  int small = 0;
  std::int64_t big = 0;
  std::vector<std::string> list;
  Error Decode(const Json& j) {
    return RecordReader(j)
        .Field("name", name)
        .Field("small", small)
        .Field("big", big)
        .Field("list", list)
        .Done();
  }
};

TEST(JsonRecordReader, MatchesExactThenCaseInsensitive) {
  Rec r;
  ASSERT_FALSE(r.Decode(Json::parse(R"({"NAME":"upper","small":1,"Unknown":true})")));
  EXPECT_EQ(r.name, "upper");
  Rec r2;
  ASSERT_FALSE(r2.Decode(Json::parse(R"({"NAME":"upper","name":"exact"})")));
  EXPECT_EQ(r2.name, "exact");
}

TEST(JsonRecordReader, FailsWholeDecodeOnWrongTypesAndRanges) {
  const char* bad[] = {
      R"({"name":5})",           R"({"small":"5"})", R"({"small":1.5})",
      R"({"small":3000000000})", R"({"big":1e30})",  R"({"list":[1]})",
      R"({"list":"x"})",         R"([1,2])",         R"("text")",
  };
  for (const char* b : bad) {
    Rec r;
    EXPECT_TRUE(r.Decode(Json::parse(b))) << b;
  }
}

TEST(JsonRecordReader, NullLeavesZeroValue) {
  Rec r;
  r.name = "kept";
  ASSERT_FALSE(r.Decode(Json::parse(R"({"name":null,"small":null,"big":9007199254740993})")));
  EXPECT_EQ(r.name, "kept");
  EXPECT_EQ(r.big, 9007199254740993);
}

TEST(JsonParse, ReportsErrorsWithoutThrowing) {
  EXPECT_FALSE(ParseJson("{").Ok());
  EXPECT_FALSE(ParseJson("").Ok());
  EXPECT_TRUE(ParseJson(R"({"a":[1,2]})").Ok());
}

// One value and nothing but whitespace after it; the parser alone stops at a NUL.
TEST(JsonParse, OneValueAndNothingElse) {
  using namespace std::string_literals;
  const std::pair<std::string, bool> cases[] = {
      {R"({"a":1})"s, true},
      {" {\"a\":1} \n\t\r"s, true},
      {"{\"a\":1}\0 junk"s, false},
      {"{\"a\":1}\0"s, false},
      {"{\"a\":1} \0{\"b\":2}"s, false},
      {"\0{\"a\":1}"s, false},
      {"{\"a\":\"x\0y\"}"s, false},
      {R"({"a":1} junk)"s, false},
      {R"({"a":1}{"b":2})"s, false},
      {"[1,2]\0"s, false},
      {"7\0 8"s, false},
      {R"({"a":"\u0000"})"s, true},  // an escaped NUL is text, not the end
  };
  for (const auto& [text, ok] : cases) {
    EXPECT_EQ(ParseJson(text).Ok(), ok) << ::testing::PrintToString(text);
  }
}

std::string nested(int depth, const std::string& open, const std::string& leaf,
                   const std::string& close) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += open;
  s += leaf;
  for (int i = 0; i < depth; ++i) s += close;
  return s;
}

// Copying, converting and writing a value recurse: deep nesting must be
// refused by the parser, never reach them.
TEST(JsonParse, RefusesDeepNestingBeforeBuildingAValue) {
  struct Case {
    const char* what;
    std::string text;
    bool ok;
  } cases[] = {
      {"arrays", nested(50000, "[", "1", "]"), false},
      {"objects", nested(50000, "{\"a\":", "1", "}"), false},
      {"mixed", nested(25000, "[{\"a\":", "null", "}]"), false},
      {"unterminated", nested(50000, "[", "", ""), false},
      {"just past the limit", nested(kMaxJsonDepth + 1, "[", "", "]"), false},
      {"at the limit", nested(kMaxJsonDepth - 1, "{\"k\":", "[1.5]", "}"), true},
      {"brackets inside strings", "[\"" + std::string(50000, '[') + "\\\"{\"]", true},
  };
  for (const auto& c : cases) {
    auto v = ParseJson(c.text);
    ASSERT_EQ(v.Ok(), c.ok) << c.what;
    if (!c.ok) {
      EXPECT_NE(v.Err().Text().find("nesting"), std::string::npos) << c.what;
      continue;
    }
    // What is accepted survives every recursive step.
    Json copy = *v;
    NumbersToDouble(copy);
    EXPECT_EQ(ParseJson(ToJson(copy)).Value(), copy) << c.what;
  }
}

}  // namespace
}  // namespace agent::platform

#include "common/json.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace agent {
namespace {

struct Inner {
  std::string name;
  std::vector<std::string> tags;
};

struct Outer {
  std::string id;
  int64_t count = 0;
  int32_t small = 0;
  uint32_t port = 0;
  double ratio = 0;
  bool on = false;
  Inner inner;
  std::vector<Inner> items;
  std::map<std::string, int64_t> totals;
  std::optional<std::vector<int64_t>> maybe;
};

}  // namespace

template <>
struct json::Fields<Inner> {
  static constexpr std::string_view kName = "Inner";
  static constexpr auto kList = std::make_tuple(json::Field("Name", &Inner::name, json::kOmitEmpty),
                                                json::Field("Tags", &Inner::tags, json::kOmitEmpty));
};

template <>
struct json::Fields<Outer> {
  static constexpr std::string_view kName = "Outer";
  static constexpr auto kList = std::make_tuple(
      json::Field("Id", &Outer::id), json::Field("count", &Outer::count, json::kOmitEmpty),
      json::Field("small", &Outer::small, json::kOmitEmpty), json::Field("port", &Outer::port, json::kOmitEmpty),
      json::Field("ratio", &Outer::ratio, json::kOmitEmpty), json::Field("on", &Outer::on, json::kOmitEmpty),
      json::Field("inner", &Outer::inner), json::Field("items", &Outer::items, json::kOmitEmpty),
      json::Field("totals", &Outer::totals, json::kOmitEmpty), json::Field("maybe", &Outer::maybe));
};

namespace {

TEST(JsonDecode, KeysMatchExactlyFirstThenWithoutCase) {
  struct Case {
    const char* text;
    std::string id;
    int64_t count;
    std::string inner_name;
  };
  const Case cases[] = {
      {R"({"Id":"a","count":3})", "a", 3, ""},
      {R"({"ID":"b","COUNT":4})", "b", 4, ""},
      {R"({"id":"c","Inner":{"name":"n"}})", "c", 0, "n"},
      {R"({"unknown":1,"Id":"d","extra":{"x":[1,2]}})", "d", 0, ""},  // unknown keys ignored
      {R"({"id":"first","Id":"second"})", "second", 0, ""},           // later key wins
      {R"({"Id":null,"count":null})", "", 0, ""},                     // null leaves the default
  };
  for (const auto& c : cases) {
    Outer out;
    ASSERT_TRUE(json::DecodeText(c.text, &out).ok()) << c.text;
    EXPECT_EQ(out.id, c.id) << c.text;
    EXPECT_EQ(out.count, c.count) << c.text;
    EXPECT_EQ(out.inner.name, c.inner_name) << c.text;
  }
}

TEST(JsonDecode, WrongTypesFailWithTheFieldNamed) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {R"({"count":"5"})", "json: cannot unmarshal string into field count of type int64"},
      {R"({"count":1.5})", "json: cannot unmarshal number 1.5 into field count of type int64"},
      {R"({"small":3000000000})", "json: cannot unmarshal number 3000000000 into field small of type int32"},
      {R"({"port":-1})", "json: cannot unmarshal number -1 into field port of type uint32"},
      {R"({"ratio":"x"})", "json: cannot unmarshal string into field ratio of type float64"},
      {R"({"on":1})", "json: cannot unmarshal number 1 into field on of type bool"},
      {R"({"inner":{"tags":"x"}})", "json: cannot unmarshal string into field inner.Tags of type array"},
      {R"({"items":[{"Name":1}]})", "json: cannot unmarshal number 1 into field items[0].Name of type string"},
      {R"({"items":[null]})", "json: null element at items[0]"},
      {R"([1,2])", "json: cannot unmarshal array into field Outer of type object"},
  };
  for (const auto& c : cases) {
    Outer out;
    const auto status = json::DecodeText(c.text, &out);
    EXPECT_EQ(status.message(), c.message) << c.text;
  }
}

TEST(JsonDecode, SyntaxErrorsAreReported) {
  for (const char* text : {"", "{", "{\"a\":}", "not json", "{\"a\":1}x"}) {
    Outer out;
    const auto status = json::DecodeText(text, &out);
    EXPECT_FALSE(status.ok()) << text;
    EXPECT_EQ(status.message().find("[json.exception"), std::string::npos) << status.message();
  }
}

TEST(JsonDecode, RefusesNestingDeeperThanTheLimit) {
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  const auto deep = json::Parse(nested(100000));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.status().message(), "json: nesting deeper than 1000 levels at offset 1000");
  Outer out;
  EXPECT_FALSE(json::DecodeText(R"({"Id":"a","unknown":)" + nested(100000) + "}", &out).ok());

  const auto at_limit = json::Parse(nested(json::kMaxDepth));
  ASSERT_TRUE(at_limit.ok()) << at_limit.status();
  EXPECT_EQ(json::Dump(*at_limit), nested(json::kMaxDepth));
  // Brackets inside strings, escaped quotes included, are text.
  EXPECT_TRUE(json::Parse("[\"\\\"" + std::string(5000, '[') + "\"]").ok());
}

TEST(JsonDecode, ReadsNumbersAtTheLimitsOfTheirTypes) {
  Outer out;
  ASSERT_TRUE(
      json::DecodeText(R"({"count":-9223372036854775808,"small":-2147483648,"port":4294967295,"ratio":7})", &out).ok());
  EXPECT_EQ(out.count, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(out.small, std::numeric_limits<int32_t>::min());
  EXPECT_EQ(out.port, 4294967295u);
  EXPECT_EQ(out.ratio, 7.0);
}

TEST(JsonEncode, FieldsInOrderEmptyOnesLeftOutMapsSorted) {
  Outer value;
  value.id = "x";
  value.totals = {{"b", 2}, {"B", 1}, {"a", 3}};
  EXPECT_EQ(json::Encode(value), R"({"Id":"x","inner":{},"totals":{"B":1,"a":3,"b":2},"maybe":null})");
  value.id.clear();
  value.count = -4;
  value.inner.tags = {"t"};
  value.maybe = std::vector<int64_t>{1};
  EXPECT_EQ(json::Encode(value),
            R"({"Id":"","count":-4,"inner":{"Tags":["t"]},"totals":{"B":1,"a":3,"b":2},"maybe":[1]})");
}

TEST(JsonEncode, NumbersUseTheShortestRoundTripForm) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {0.1, "0.1"},
      {12.3, "12.3"},
      {100, "100"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.2345e-9, "1.2345e-9"},
      {-2.5e-10, "-2.5e-10"},
      {123456789.125, "123456789.125"},
      {0.30000000000000004, "0.30000000000000004"},
  };
  for (const auto& c : cases) {
    std::string out;
    ASSERT_TRUE(json::AppendDouble(out, c.value));
    EXPECT_EQ(out, c.text) << c.value;
  }
  std::string out;
  EXPECT_FALSE(json::AppendDouble(out, std::nan("")));
  EXPECT_FALSE(json::AppendDouble(out, std::numeric_limits<double>::infinity()));
  EXPECT_TRUE(out.empty());
}

TEST(JsonEncode, StringsEscapeHtmlControlAndInvalidBytes) {
  struct Case {
    std::string in;
    const char* out;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"tab\tline\nret\r\\", R"("tab\tline\nret\r\\")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"cpu使用率", "\"cpu使用率\""},
      {"bad\xff", R"("bad\ufffd")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
  };
  for (const auto& c : cases) {
    std::string out;
    json::AppendString(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

TEST(JsonDump, DynamicDocumentsSortObjectKeys) {
  nlohmann::json doc = {{"b", 1}, {"a", {{"z", 0.5}, {"y", nullptr}}}, {"c", {1, "<"}}};
  EXPECT_EQ(json::Dump(doc), R"({"a":{"y":null,"z":0.5},"b":1,"c":[1,"\u003c"]})");
}

}  // namespace
}  // namespace agent

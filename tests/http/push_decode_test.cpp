// The one-pass decoders of push bodies and resend lines: the outcomes the wire
// rules give, and equality with the tree decoders over many damaged documents.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http/push.h"
#include "metric/sample_json.h"

namespace agent::http {
namespace {

using Kind = UpdateBody::Kind;

// Both line decoders go through the same DecodedOrError wrapper, so their results, error texts
// included, can be compared directly.
absl::StatusOr<MetricValue> LineOneWay(std::string_view line) {
  return DecodedOrError<MetricValue>(line, DecodeSampleText);
}
absl::StatusOr<MetricBatch> BatchOneWay(std::string_view body) {
  return DecodedOrError<MetricBatch>(body, DecodeBatchFirstValue);
}
absl::StatusOr<MetricValue> LineTree(std::string_view line) {
  return DecodedOrError<MetricValue>(line, json::DecodeText<MetricValue>);
}

// The same bytes as an update body, an upload body and a resend line, both ways.
void ExpectSameAsTree(std::string_view text) {
  const UpdateBody update = DecodeUpdateBody(text);
  const UpdateBody update_tree = DecodeUpdateBodyTree(text);
  EXPECT_EQ(update.kind, update_tree.kind) << text;
  EXPECT_EQ(update.numeric, update_tree.numeric) << text;
  EXPECT_EQ(update.text, update_tree.text) << text;
  // Comparing two StatusOr objects compares the values when both are OK and otherwise the
  // statuses, so a different error message fails here as well as a different sample.
  EXPECT_EQ(BatchOneWay(text), DecodeTransferRequestTree(text)) << text;
  EXPECT_EQ(LineOneWay(text), LineTree(text)) << text;
}

// A body is first read as numeric samples. If the first thing that does not fit is a string in a
// Value field, it is read as text samples instead; any other first misfit makes it invalid.
TEST(UpdateBodyTest, NumericFirstAndTextOnlyWhenTheFirstMisfitIsATextValue) {
  struct Case {
    const char* body;
    Kind kind;
    // Samples in numeric and text together; 0 for the two refused kinds, which must leave both
    // lists empty.
    size_t count;
  };
  // In the first row null counts as a sample and the text after the array is ignored, hence 3. A
  // string Value followed by the number 1 fits neither reading and is kMixedValues, as is a bare 7
  // after a text sample. With "Timestamp":"1" ahead of "Value":"up", the timestamp is the first
  // misfit, so the text reading is not tried and the body is kInvalid.
  const Case cases[] = {
      {R"([{"Metric":"a","Value":1.5},null,{"metric":"b","VALUE":2}] trailing)", Kind::kNumeric, 3},
      {"null", Kind::kNumeric, 0},
      {R"([{"Metric":"a","Value":"up","Timestamp":1}])", Kind::kText, 1},
      {R"([{"Metric":"a","Value":"up"},{"Metric":"a","Value":1}])", Kind::kMixedValues, 0},
      {R"([{"Metric":"a","Timestamp":"1","Value":"up"}])", Kind::kInvalid, 0},
      {R"([{"Metric":"a","Value":true}])", Kind::kInvalid, 0},
      {R"([{"Value":"x","Metric":"a","Value":1}])", Kind::kNumeric, 1},  // a repeated key keeps its place
      {R"([{"Timestamp":1.0,"Value":"x"}])", Kind::kInvalid, 0},         // a float fills no integer
      {R"([{"Timestamp":18446744073709551615}])", Kind::kInvalid, 0},    // beyond int64
      {R"([{"Metric":"a","Value":"up"},{"Metric":"a","Value"up"}])", Kind::kInvalid, 0},  // syntax wins
      {R"([{"Metric":"a","Value":"up"}, 7])", Kind::kMixedValues, 0},
      {R"({"Metric":"a"})", Kind::kInvalid, 0},
      {"", Kind::kInvalid, 0},
  };
  for (const Case& c : cases) {
    const UpdateBody decoded = DecodeUpdateBody(c.body);
    EXPECT_EQ(decoded.kind, c.kind) << c.body;
    EXPECT_EQ(decoded.numeric.size() + decoded.text.size(), c.count) << c.body;
    ExpectSameAsTree(c.body);
  }
}

TEST(UpdateBodyTest, ValuesLandInTheirFields) {
  // Three rules meet in this one sample: keys match in any case, the second Value replaces -2, and
  // the string Value nested under the unknown key is skipped without turning the body into a text
  // one.
  const UpdateBody decoded = DecodeUpdateBody(
      R"([{"metric":"a.b.c","Endpoint":"h","Tags":"k=v","Value":-2,"Timestamp":1700000000,"MetricType":"gauge",)"
      R"("Frequency":60,"Value":9007199254740993,"unknown":[{"Value":"x"}]}])");
  ASSERT_EQ(decoded.kind, Kind::kNumeric);
  // 9007199254740993 is 2^53 + 1, which a double cannot hold; it rounds to the even neighbour
  // 9007199254740992.
  const MetricValue want{.metric = "a.b.c",
                         .endpoint = "h",
                         .tags = "k=v",
                         .value = 9007199254740992.0,
                         .timestamp = 1700000000,
                         .metric_type = "gauge",
                         .frequency = 60};
  ASSERT_EQ(decoded.numeric.size(), 1u);
  EXPECT_EQ(decoded.numeric[0], want);
}

TEST(TransferRequestTest, ErrorTextsNameTheFirstMisfitInDocumentOrder) {
  // An empty second string means the body must decode. In the second row SessionId is named
  // because it stands before the bad Value, and in the third the index is 1 because the null
  // element counts. A repeated MetricValues replaces the first one together with its misfit, so
  // that row succeeds. The error says Ip although the key was written IP. In the last row the
  // syntax error at the x, the 33rd character, outranks the earlier misfit.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"MetricValues":[{"Value":"text"}]})",
       "json: cannot unmarshal string into field MetricValues[0].Value of type float64"},
      {R"({"SessionId":1,"MetricValues":[{"Value":"t"}]})",
       "json: cannot unmarshal number 1 into field SessionId of type string"},
      {R"({"MetricValues":[null,{"Frequency":2.5}],"SessionId":1})",
       "json: cannot unmarshal number 2.5 into field MetricValues[1].Frequency of type int64"},
      {R"({"MetricValues":[3]})", "json: cannot unmarshal number 3 into field MetricValues[0] of type object"},
      {R"({"MetricValues":{}})", "json: cannot unmarshal object into field MetricValues of type array"},
      {R"({"MetricValues":[{"Value":"t"}],"MetricValues":[]})", ""},
      {R"({"Ip":"a","ip":null,"IP":["x"]})", "json: cannot unmarshal array into field Ip of type string"},
      {"[1]", "json: cannot unmarshal array into field TransferRequest of type object"},
      {R"({"MetricValues":[{"Value":"t"}] x)",
       "parse error at line 1, column 33: syntax error while parsing object - invalid literal; last read: "
       "'\"t\"}] x'; expected '}'"},
  };
  for (const auto& [body, error] : cases) {
    const auto batch = BatchOneWay(body);
    EXPECT_EQ(batch.ok() ? "" : std::string(batch.status().message()), error) << body;
    ExpectSameAsTree(body);
  }
}

TEST(SampleTextTest, AWholeLineIsOneSampleAndNothingMayFollowIt) {
  // Only blanks may follow the sample, unlike in an update body: the second object starts at
  // column 26 and is the error. -1e3 is a whole number but is written with an exponent, so it does
  // not fit the integer Timestamp, and the message prints it as -1000. 1e400 is beyond the range
  // of a double and fails as a number, not as a misfit.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"Metric":"a","Value":1} )", ""},
      {"null", ""},
      {R"({"Metric":"a","Value":1} {})",
       "parse error at line 1, column 26: syntax error while parsing value - unexpected '{'; expected end of input"},
      {R"({"Timestamp":-1e3})", "json: cannot unmarshal number -1000 into field Timestamp of type int64"},
      {R"("text")", "json: cannot unmarshal string into field MetricValue of type object"},
      {R"({"Value":1e400})", "number overflow parsing '1e400'"},
  };
  for (const auto& [line, error] : cases) {
    const auto sample = LineOneWay(line);
    EXPECT_EQ(sample.ok() ? "" : std::string(sample.status().message()), error) << line;
    ExpectSameAsTree(line);
  }
}

// Lines as the resend store writes them are read by a scanner of their own, and
// anything else by the event decoder: lines on either side of that border, and
// numbers at the edges of their fields, read the same both ways.
TEST(SampleTextTest, StoreFormLinesAndTheirNearMissesReadAsThroughATree) {
  // Held as std::string because one line contains a zero byte, which would end a C string; its
  // length, 16, is therefore given by hand. The integers sit on the borders of their types:
  // 9223372036854775808 is one past the largest int64, and 18446744073709551616 one past the
  // largest unsigned 64-bit value. Others are malformed numbers, broken literals, a lone UTF-8
  // lead byte, a raw tab inside a string and a leading byte order mark.
  const std::string lines[] = {
      R"({"Metric":"a.b","Endpoint":"10.1.2.3","Tags":"a=b,c=d","Value":37.5,"Timestamp":1700000000,)"
      R"("MetricType":"gauge","Frequency":60})",
      " { \"Metric\" : \"a\" ,\t\"Value\" : 1E+2 } \r\n",
      R"({})",
      R"({"Metric":null,"Value":null,"Timestamp":null})",
      R"({"Value":9007199254740993,"Timestamp":-9223372036854775808,"Frequency":9223372036854775807})",
      R"({"Value":-9223372036854775809})",
      R"({"Value":18446744073709551615})",
      R"({"Value":18446744073709551616})",
      R"({"Value":4.9e-324})",
      R"({"Value":1e-400})",
      R"({"Value":.5})",
      R"({"Value":1.})",
      R"({"Value":-})",
      R"({"Value":01})",
      R"({"Value":1e})",
      R"({"Timestamp":9223372036854775808})",
      R"({"Timestamp":1e3})",
      R"({"Timestamp":-0})",
      R"({"Value":"1"})",
      R"({"Metric":1})",
      R"({"Metric":true})",
      R"({"Metric":nul})",
      R"({"Metric":"a","Metric":null})",
      R"({"Metric":"a","metric":"b"})",
      R"({"Metric":"a","Other":[1]})",
      R"({"Metric":"a\u003cb","Tags":"\"","Endpoint":"\\"})",
      "{\"Metric\":\"\x7f\xc3\xa9\"}",
      "{\"Metric\":\"\xc3\"}",
      "{\"Metric\":\"a\tb\"}",
      std::string("{\"Metric\":\"a\0b\"}", 16),
      "\xef\xbb\xbf{\"Metric\":\"a\"}",
      R"({"Metric":"a",})",
      R"({"Metric":"a"} x)",
      R"({"Metric":"a")",
      R"({"Metric""a"})",
      R"([{"Metric":"a"}])",
  };
  // No expected outcome is listed: the tree decoder's answer is the reference, whether it accepts
  // the line or refuses it.
  for (const std::string& line : lines) ExpectSameAsTree(line);
  // Equal doubles that are not the same: an integer zero is +0, a float one keeps its sign.
  EXPECT_FALSE(std::signbit(LineOneWay(R"({"Value":-0})")->value));
  EXPECT_TRUE(std::signbit(LineOneWay(R"({"Value":-0.0})")->value));
  // The tree needs its own sign check, since -0.0 == 0.0 holds and ExpectSameAsTree could not see
  // a lost sign.
  EXPECT_TRUE(std::signbit(LineTree(R"({"Value":-0.0})")->value));
}

// Pushes of plain samples are read by the same scanner as the store's lines,
// keys in any case: bodies on either side of that border read the same both ways.
TEST(UpdateBodyTest, PlainPushBodiesAndTheirNearMissesReadAsThroughATree) {
  // The near misses cover repeated keys, commas missing or doubled, junk after the array and
  // elements that are not objects. One key has the two-byte dotless i in place of the i of Metric,
  // which a loose case comparison might take for a match. Its literal is split before the c
  // because a hex escape would swallow that letter as another digit.
  const std::string bodies[] = {
      R"([{"metric":"bench.http.push","endpoint":"bench-host","value":1.5,"tags":"bench=http,slot=1",)"
      R"("timestamp":1700000000},{"Metric":"b","ENDPOINT":"h","Value":-2,"MetricType":"gauge","frequency":60}])",
      " [ ] ",
      " [ null , { } ]\n",
      R"([{"Value":null,"Metric":null}])",
      R"([{"Metric":"a","metric":"b"}])",
      R"([{"Metric":"a","Metric":"b"}])",
      R"([{"Value":"up"}])",
      R"([{"metric":"a","value":"up","timestamp":1},null,{"VALUE":"down","Tags":"k=v"}])",
      R"([{"Value":"up"},{"Value":1}])",
      R"([{"Value":"up","Timestamp":"1"}])",
      R"([{"Value":1,"Other":2}])",
      R"([{"Value":1},])",
      R"([{"Value":1},,{"Value":2}])",
      R"([{"Value":1} {"Value":2}])",
      R"([{"Value":1}] x)",
      R"([{"Value":1}] [[[[]]]])",
      R"([{"Value":1})",
      R"([1])",
      R"([[]])",
      R"(["a"])",
      R"([nul])",
      R"([{"Metric":"\u0061"}])",
      R"([{"Timestamp":1.5}])",
      R"([{"Timestamp":9223372036854775808}])",
      R"([{"Value":1e400}])",
      R"([{"Value":18446744073709551616}])",
      "[{\"Metr\xc4\xb1"
      "c\":\"a\"}]",
      "\xef\xbb\xbf[{\"Value\":1}]",
      R"({"Value":1})",
  };
  for (const std::string& body : bodies) ExpectSameAsTree(body);
}

// Every prefix of some documents, and each byte of them replaced by characters
// that change the structure, read the same both ways.
TEST(DecodeDifferenceTest, DamagedDocumentsReadTheSameAsThroughATree) {
  // An update body with a repeated Value and trailing text, an upload body whose sample list is
  // later repeated as null, two single samples, and a plain push body, so that damage falls on
  // different paths through the decoders.
  const std::string documents[] = {
      R"([{"Metric":"a.b","Value":"up","Timestamp":1},null,{"VALUE":-0.0,"Value":[1],"value":2}] x)",
      R"({"SessionId":"s","MetricValues":[{"Tags":"a=b","Frequency":18446744073709551615},null],"metricvalues":null})",
      R"({"Metric":"m\u00e9","Endpoint":"e","Timestamp":1700000000,"MetricType":"gauge","x":{"Value":"s"}})",
      R"({"Metric":"a.b","Endpoint":"10.1.2.3","Tags":"d=sd0","Value":-12.5e-3,"Timestamp":1700000000,"Frequency":60})",
      R"([{"metric":"a.b","endpoint":"h","value":1.5,"tags":"k=v","timestamp":1700000000},null,{"Metric":"c","VALUE":-2}])",
  };
  // Quotes, brackets, commas and colons move the structure; 1 starts or lengthens a number, n may
  // start a null, and a space can split a token.
  const char replacements[] = {'"', '{', '}', '[', ']', ',', ':', '1', 'n', ' '};
  for (const std::string& document : documents) {
    // The bound is inclusive, so the run goes from the empty text to the undamaged document.
    for (size_t i = 0; i <= document.size(); ++i) ExpectSameAsTree(document.substr(0, i));
    for (size_t i = 0; i < document.size(); ++i) {
      for (char c : replacements) {
        // Each replacement starts from a fresh copy, so exactly one byte is damaged at a time.
        // Where the byte already equals c the document stays whole, and the comparison still
        // holds.
        std::string damaged = document;
        damaged[i] = c;
        ExpectSameAsTree(damaged);
      }
    }
  }
}

}  // namespace
}  // namespace agent::http

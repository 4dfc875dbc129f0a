/*
 * Pins the exact text of the JSON writer, since equal values can be written in several valid ways.
 * The tests go from single numbers and strings to whole documents, and then to records built from
 * a list of fields. Values pass through the same compact writer at the end, so the rules for
 * numbers and escapes hold inside records too.
 */
#include "core/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "core/json_record.h"

namespace quillorin::core {
namespace {

TEST(Json, Doubles) {
  struct Case {
    double v;
    const char* text;
  };
  // Whole numbers keep a ".0" so that they read back as doubles. Plain notation reaches up to 1e15
  // and down to 0.00001, and the next power of ten on either side switches to an exponent.
  // Infinity and NaN have no JSON form and become null.
  for (const Case& c : {
           Case{812.0, "812.0"},
           Case{0.0, "0.0"},
           Case{-0.0, "-0.0"},
           Case{812.5, "812.5"},
           Case{0.1, "0.1"},
           Case{-3.25, "-3.25"},
           Case{1e15, "1000000000000000.0"},
           Case{1e16, "1e16"},
           Case{1.5e300, "1.5e300"},
           Case{0.0001, "0.0001"},
           Case{0.00001, "0.00001"},
           Case{1e-6, "1e-6"},
           Case{1.25e-7, "1.25e-7"},
           Case{1.0 / 3.0, "0.3333333333333333"},
           Case{std::numeric_limits<double>::infinity(), "null"},
           Case{std::numeric_limits<double>::quiet_NaN(), "null"},
       }) {
    EXPECT_EQ(format_json_double(c.v), c.text) << c.text;
  }
}

TEST(Json, F32ValuesPrintShort) {
  EXPECT_EQ(write_json_compact(f32_json(0.93f)), "0.93");
  EXPECT_EQ(write_json_compact(f32_json(1.0f)), "1.0");
  // Widening 0.93f to double exposes the float's rounding error, which is the text f32_json
  // avoids.
  EXPECT_EQ(write_json_compact(Json(static_cast<double>(0.93f))), "0.9300000071525574");
}

TEST(Json, StringEscapes) {
  std::string out;
  using namespace std::string_literals;
  append_json_string(out, "q\"b\\t\tn\nr\rf\fb\b\x01\x1f/é\x7f"s);
  EXPECT_EQ(out, "\"q\\\"b\\\\t\\tn\\nr\\rf\\fb\\b\\u0001\\u001f/é\x7f\"");
}

TEST(Json, IndentedAndCompactForms) {
  // The keys are added out of alphabetical order on purpose, and both forms must keep the order of
  // insertion.
  Json v = Json::object();
  v["b"] = 1;
  v["a"] = Json::array({true, nullptr, "x"});
  v["e"] = Json::array();
  v["o"] = Json::object();
  v["n"] = Json::object({{"k", 2.0}});
  EXPECT_EQ(write_json_compact(v), R"({"b":1,"a":[true,null,"x"],"e":[],"o":{},"n":{"k":2.0}})");
  EXPECT_EQ(write_json_indented(v),
            "{\n  \"b\": 1,\n  \"a\": [\n    true,\n    null,\n    \"x\"\n  ],\n  \"e\": [],\n  \"o\": {},\n"
            "  \"n\": {\n    \"k\": 2.0\n  }\n}");
  // JSON has no binary type, so bytes are written as an array of numbers.
  EXPECT_EQ(write_json_compact(Json::binary({1, 2, 255})), "[1,2,255]");
}

// A record's members in the order its fields name them (not the declaration order), each in its
// written form; an empty optional as null or not at all, as its field says.
TEST(Json, RecordFromItsFields) {
  struct Record {
    std::string text;
    float confidence = 0;
    std::optional<std::uint64_t> kept;
    std::optional<std::string> dropped;
    bool on = false;
    double scale = 1;
  };
  // Both optionals are empty in the first record below: kept uses the default and appears as null,
  // while dropped is marked LeftOut and its key disappears.
  auto written = [](const Record& r) {
    return write_json_compact(record_json(r, field("on", &Record::on), field("text", &Record::text),
                                          field("confidence", &Record::confidence), field("kept", &Record::kept),
                                          field("dropped", &Record::dropped, WhenEmpty::LeftOut),
                                          field("scale", &Record::scale)));
  };
  EXPECT_EQ(written({"a\"b", 0.93f, std::nullopt, std::nullopt, true, 1.0}),
            R"({"on":true,"text":"a\"b","confidence":0.93,"kept":null,"scale":1.0})");
  // The largest 64-bit value must keep all its digits, which a detour through double would round.
  EXPECT_EQ(written({"", 1.0f, UINT64_MAX, "x", false, 0.5}),
            R"({"on":false,"text":"","confidence":1.0,"kept":18446744073709551615,"dropped":"x","scale":0.5})");
}

}  // namespace
}  // namespace quillorin::core

/*
 * Pins down how an AppConfig is read from JSON by three readers: the strict one over text, the
 * salvaging one that keeps what it can, and the one over an already parsed Json value. A minimal
 * accepted object, grown by with_member, supplies many of the inputs, and expected records start
 * from default_app_config, whose values the first test spells out. The error tables compare whole
 * messages, so their wording is part of the contract; text errors end in a line and column, value
 * errors carry no position. The last test closes the loop by reading back what the writers
 * produce. The tests share no mutable state and can run in any order.
 */
#include "config/config_reader.h"

#include <gtest/gtest.h>

#include "config/config_writer.h"

namespace quillorin::config {
namespace {

using core::Json;

// Exactly 50 characters long, and some expected columns below rest on that: text put after it
// starts at column 51, and a member added by with_member also starts at 51, because the comma
// takes the place of the closing brace at 50.
constexpr std::string_view kRequiredOnly = R"({"language":"en","device":"","privacy_mode":false})";

// A required-keys object with one more member text appended.
std::string with_member(std::string_view member) {
  std::string s(kRequiredOnly);
  // Drops the closing brace so the new member lands inside the object; it is put back at the end.
  // The member text is not checked, which lets a case pass a duplicate or a wrongly typed value.
  s.pop_back();
  s += ",";
  s += member;
  s += "}";
  return s;
}

TEST(DefaultRecord, HoldsTheTableDefaults) {
  AppConfig d = default_app_config();
  EXPECT_EQ(d.language, "en");
  EXPECT_EQ(d.device, "");
  EXPECT_FALSE(d.privacy_mode);
  EXPECT_EQ(d.tone, 0);
  EXPECT_EQ(d.theme_opacity, 97);
  // Several flags share one expectation here and on the next line, so a failure says only that one
  // of the group has a different default.
  EXPECT_TRUE(d.share_usage_data && d.check_updates_on_startup && d.privacy_local_runtime_enabled);
  EXPECT_FALSE(d.profanity_filter || d.start_with_windows || d.clear_logs_on_start);
  EXPECT_EQ(d.hotkey, "Ctrl + Shift");
  EXPECT_EQ(d.hotkey_value, "Ctrl + Shift");
  EXPECT_EQ(d.toggle_hotkey, "");
  EXPECT_EQ(d.toggle_hotkey_value, "");
  EXPECT_EQ(d.toggle_hotkey_type, "keyboard");
  EXPECT_EQ(d.rewrite_model, "gpt-6-luna");
  EXPECT_EQ(d.pointer_restore_mode, "minimal");
  EXPECT_EQ(d.privacy_fallback_mode, "per_run_prompt");
  EXPECT_FALSE(d.bar_x.has_value());
  EXPECT_FALSE(d.bar_y.has_value());
  // Declaration order is the order of every written form.
  EXPECT_EQ(field_table().front().key, "language");
  // Position matters as well as order: the array form is read by index, so inserting a field
  // before this one would shift the meaning of each later element.
  EXPECT_EQ(field_table()[14].key, "tone");
  EXPECT_EQ(field_table().back().key, "bar_y");
}

TEST(TextReader, AcceptedForms) {
  EXPECT_EQ(*parse_app_config(kRequiredOnly), default_app_config());
  EXPECT_EQ(*parse_app_config(std::string(" \r\n\t") + std::string(kRequiredOnly) + "\n  "), default_app_config());

  auto c = parse_app_config(with_member(R"("bar_x":null,"bar_y":12,"tone":255,"theme_opacity":20)"));
  ASSERT_TRUE(c) << c.error();
  EXPECT_FALSE(c->bar_x.has_value());
  // The text holds the integer 12, and the field is an optional floating point number, so integers
  // are accepted there. The tone field is stricter and refuses 1.0, as the error table shows.
  EXPECT_EQ(c->bar_y, 12.0);
  EXPECT_EQ(c->tone, 255);
  EXPECT_EQ(c->theme_opacity, 20);  // reading does not normalise

  // Unknown members of any shape are skipped; keys match after unescaping, exactly.
  c = parse_app_config(
      R"({"\u006canguage":"fr","Device":1,"x":{"a":[1,{"b":null}]},"device":"Mic","privacy_mode":true,"x":[]})");
  // The member x appears twice and still passes, so the duplicate check covers known keys only.
  // Device differs from device in case, so its integer is skipped as unknown instead of failing as
  // a wrongly typed string.
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->language, "fr");
  EXPECT_EQ(c->device, "Mic");

  // Escapes inside strings, a surrogate pair included.
  c = parse_app_config(with_member(R"("hotkey":"a\"b\\c\/\t\n\u00e9\ud83d\ude00")"));
  ASSERT_TRUE(c) << c.error();
  // The input is a raw string literal, so the reader itself sees the backslashes and has to decode
  // them. The pair d83d de00 joins as 0x10000 + 0x3d * 0x400 + 0x200 = 0x1F600, one character.
  EXPECT_EQ(c->hotkey, "a\"b\\c/\t\n\u00e9\U0001F600");

  // Array form: missing trailing positions take their defaults.
  c = parse_app_config(R"(["en","fr","",true])");
  ASSERT_TRUE(c) << c.error();
  AppConfig want = default_app_config();
  // The second element is output_language, not device: the four elements fill language,
  // output_language, device and privacy_mode in table order. An array ending before privacy_mode
  // is refused, since that field has no default to fall back on when reading.
  want.output_language = "fr";
  want.privacy_mode = true;
  EXPECT_EQ(*c, want);
}

struct ErrorCase {
  std::string input;
  // The complete message, compared for equality.
  std::string error;
};

TEST(TextReader, ErrorsCarryTheirTextAndPosition) {
  // Which column is expected depends on the kind of error. A bad value is reported at its first
  // character, a missing field at the closing brace, a duplicate at the second key, and an early
  // end one past the last character. For a short array, the length named is the index of the first
  // required element that is absent, not the element count: one element gives 2, because index 1
  // may default and index 2 may not.
  const std::vector<ErrorCase> cases = {
      {"", "end of input while reading a value at line 1 column 1"},
      {"   ", "end of input while reading a value at line 1 column 4"},
      {"{}", "missing field `language` at line 1 column 2"},
      {R"({"language":"en"})", "missing field `device` at line 1 column 17"},
      {R"({"language":"en","device":""})", "missing field `privacy_mode` at line 1 column 29"},
      {R"({"Language":"en","device":"","privacy_mode":false})", "missing field `language` at line 1 column 50"},
      {R"({"language":"en","language":"fr"})", "duplicate field `language` at line 1 column 18"},
      {with_member(R"("bar_x":null,"bar_x":5)"), "duplicate field `bar_x` at line 1 column 64"},
      // A bad member fails even when a required key is missing too.
      {R"({"tone":256})", "invalid value: integer `256`, expected an integer from 0 to 255 at line 1 column 9"},
      {R"({"tone":-1})", "invalid value: integer `-1`, expected an integer from 0 to 255 at line 1 column 9"},
      {R"({"tone":1.0})", "invalid type: floating point `1.0`, expected an integer from 0 to 255 at line 1 column 9"},
      {R"({"tone":1e2})", "invalid type: floating point `1e2`, expected an integer from 0 to 255 at line 1 column 9"},
      {R"({"tone":"1"})", "invalid type: string, expected an integer from 0 to 255 at line 1 column 9"},
      {R"({"theme_opacity":99999999999999999999999})",
       "invalid value: integer `99999999999999999999999`, expected an integer from 0 to 255 at line 1 column 18"},
      {R"({"device":null})", "invalid type: null, expected a string at line 1 column 11"},
      {R"({"privacy_mode":null})", "invalid type: null, expected a boolean at line 1 column 17"},
      {R"({"privacy_mode":"true"})", "invalid type: string, expected a boolean at line 1 column 17"},
      {R"({"bar_x":"12"})", "invalid type: string, expected a number or null at line 1 column 10"},
      {R"({"bar_x":[12]})", "invalid type: sequence, expected a number or null at line 1 column 10"},
      {R"({"language":{"a":1}})", "invalid type: map, expected a string at line 1 column 13"},
      {R"({"bar_x":1e999})", "number out of range at line 1 column 10"},
      {"null", "invalid type: null, expected struct AppConfig at line 1 column 1"},
      {"\"x\"", "invalid type: string, expected struct AppConfig at line 1 column 1"},
      {"12.5", "invalid type: floating point `12.5`, expected struct AppConfig at line 1 column 1"},
      {"true", "invalid type: boolean `true`, expected struct AppConfig at line 1 column 1"},
      {"\xEF\xBB\xBF" + std::string(kRequiredOnly), "expected a value at line 1 column 1"},
      {"[]", "invalid length 0, expected struct AppConfig with 35 elements at line 1 column 2"},
      {R"(["en"])", "invalid length 2, expected struct AppConfig with 35 elements at line 1 column 6"},
      {R"(["en","fr"])", "invalid length 2, expected struct AppConfig with 35 elements at line 1 column 11"},
      {R"(["en","fr",""])", "invalid length 3, expected struct AppConfig with 35 elements at line 1 column 14"},
      {R"(["en",5])", "invalid type: integer `5`, expected a string at line 1 column 7"},
      {std::string(kRequiredOnly) + "{}", "trailing characters at line 1 column 51"},
      {std::string(kRequiredOnly) + " x", "trailing characters at line 1 column 52"},
      {R"({"language" "en"})", "expected ':' after an object key at line 1 column 13"},
      {R"({"language":"en",})", "trailing comma at line 1 column 18"},
      {R"({language:"en"})", "expected a string key at line 1 column 2"},
      {R"({"language":"en" "device":""})", "expected ',' or '}' at line 1 column 18"},
      {R"({"language":"e)", "end of input inside a string at line 1 column 15"},
      {R"({"language":"a\qb"})", "invalid escape at line 1 column 15"},
      {R"({"language":"\ud800"})", "unpaired surrogate in a \\u escape at line 1 column 14"},
      {"{\"language\":\"a\tb\"}", "control character inside a string at line 1 column 15"},
      {R"({"x":01})", "expected ',' or '}' at line 1 column 7"},
      {R"({"x":-})", "invalid number at line 1 column 7"},
      {R"({"x":tru})", "expected a value at line 1 column 6"},
      {"{\n  \"language\": 5\n}", "invalid type: integer `5`, expected a string at line 2 column 15"},
      // Columns count characters, not bytes.
      {"{\"\u00e9\u00e9\":1,x}", "expected a string key at line 1 column 9"},
  };
  for (const auto& c : cases) {
    auto r = parse_app_config(c.input);
    // An input that unexpectedly parses ends the whole test here, while a wrong message is only
    // recorded and the loop goes on to the next case.
    ASSERT_FALSE(r.ok()) << c.input;
    EXPECT_EQ(r.error(), c.error) << c.input;
  }
}

TEST(TextReader, MoreThan35Elements) {
  Json values = Json::array();
  const Json defaults = app_config_to_json(default_app_config());
  // Relies on the object yielding its members in declaration order, since the resulting array is
  // read by position.
  for (const auto& value : defaults) values.push_back(value);
  std::string text = values.dump();
  ASSERT_TRUE(parse_app_config(text)) << text;
  text.pop_back();  // the closing bracket
  // After the bracket is dropped, the added comma sits at size + 1 and the character after it at
  // size + 2, which is where the error points. Using the byte size as a column works only while
  // the defaults are written in ASCII.
  std::string column = std::to_string(text.size() + 2);
  EXPECT_EQ(parse_app_config(text + ",1]").error(), "trailing characters at line 1 column " + column);
  EXPECT_EQ(parse_app_config(text + ",]").error(), "trailing comma at line 1 column " + column);
  EXPECT_EQ(parse_app_config(text + ", ]").error(),
            "trailing comma at line 1 column " + std::to_string(text.size() + 3));
}

TEST(TextReader, DeepNestingInASkippedMemberFailsCleanly) {
  // The nesting sits under an unknown key, so it shows that the depth limit also holds for values
  // that are merely skipped. A skipper recursing without a limit could exhaust the stack on 100000
  // levels.
  std::string deep = "{\"x\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  auto r = parse_app_config(deep);
  ASSERT_FALSE(r.ok());
  // Tests only that the message starts with this text; the exact column, and with it the depth
  // limit, stays free to change.
  EXPECT_EQ(r.error().rfind("nesting too deep at line 1 column ", 0), 0u) << r.error();
}

TEST(Salvage, KeepsWhatReadsAsItsOwnTypeAndNamesTheRest) {
  struct Case {
    std::string text;
    // Names come in table order, not in the order of the text: the second case writes tone, bar_x,
    // theme_color and expects theme_color, tone, bar_x.
    std::vector<std::string> replaced;
  };
  // A field is named when its value has the wrong type or range, when its key is repeated, or when
  // it is required and absent. Optional fields that are absent take their defaults unnamed, and
  // unknown members are not reported.
  const std::vector<Case> cases = {
      {with_member(R"("tone":1.0)"), {"tone"}},
      {with_member(R"("tone":256,"bar_x":"1","theme_color":null,"unknown":{})"), {"theme_color", "tone", "bar_x"}},
      {R"({"language":"fr","language":"de","device":"","privacy_mode":true})", {"language"}},
      {R"({"device":"","privacy_mode":true})", {"language"}},
      {R"(["fr",5,"",true])", {"output_language"}},
  };
  for (const auto& c : cases) {
    auto got = salvage_app_config(c.text);
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(got->replaced, c.replaced) << c.text;
    // Every member left out of `replaced` is what the text holds.
    EXPECT_EQ(got->config.privacy_mode, c.text.find("true") != std::string::npos) << c.text;
  }
  auto kept = salvage_app_config(R"(["fr",5,"",true])");
  // One bad element does not shift the others: the string before the 5 and the boolean after it
  // are both kept in their own positions.
  EXPECT_EQ(kept->config.language, "fr");
  EXPECT_EQ(kept->config.output_language, default_app_config().output_language);

  // Not one object or array of bounded depth: nothing to keep.
  for (std::string text : {std::string("not json"), std::string("1"), std::string(R"("x")"),
                           std::string(R"({"language":"en"} x)"), std::string(300, '[') + std::string(300, ']')}) {
    // The object followed by x is refused although its own content could be salvaged, so trailing
    // text counts as a broken document, not as a field to replace.
    EXPECT_FALSE(salvage_app_config(text)) << text.substr(0, 20);
  }
}

TEST(ValueReader, AcceptedForms) {
  EXPECT_EQ(*app_config_from_value(Json::parse(kRequiredOnly)), default_app_config());
  auto c = app_config_from_value(Json::parse(with_member(R"("bar_x":12,"bar_y":null,"extra":{"a":[1]})")));
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->bar_x, 12.0);
  EXPECT_FALSE(c->bar_y.has_value());
  c = app_config_from_value(Json::parse(R"(["en","fr","",true])"));
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->output_language, "fr");
  EXPECT_TRUE(c->privacy_mode);
}

TEST(ValueReader, Errors) {
  // The same faults as in the text table, but with no line or column, since a parsed value no
  // longer knows where it came from.
  const std::vector<ErrorCase> cases = {
      {"{}", "missing field `language`"},
      {R"({"language":"en","device":""})", "missing field `privacy_mode`"},
      {R"({"language":"en","device":"","privacy_mode":null})", "invalid type: null, expected a boolean"},
      // Members are visited in ascending byte order: device sorts before tone.
      {R"({"tone":300,"device":null})", "invalid type: null, expected a string"},
      {R"({"tone":300,"bar_x":"1"})", "invalid type: string, expected a number or null"},
      {R"({"tone":300})", "invalid value: integer `300`, expected an integer from 0 to 255"},
      {R"({"tone":-1})", "invalid value: integer `-1`, expected an integer from 0 to 255"},
      {R"({"tone":5.0})", "invalid type: floating point `5.0`, expected an integer from 0 to 255"},
      {"5", "invalid type: integer `5`, expected struct AppConfig"},
      {"null", "invalid type: null, expected struct AppConfig"},
      {"[]", "invalid length 0, expected struct AppConfig with 35 elements"},
      {R"(["en","fr"])", "invalid length 2, expected struct AppConfig with 35 elements"},
      {R"(["en","fr",""])", "invalid length 3, expected struct AppConfig with 35 elements"},
  };
  for (const auto& c : cases) {
    auto r = app_config_from_value(Json::parse(c.input));
    ASSERT_FALSE(r.ok()) << c.input;
    EXPECT_EQ(r.error(), c.error) << c.input;
  }
  Json values = Json::array();
  const Json defaults = app_config_to_json(default_app_config());
  for (const auto& value : defaults) values.push_back(value);
  values.push_back(1);
  // The value reader knows the element count up front and reports 36, where the text reader
  // reports trailing characters. The number also shows that all 35 fields are written, the unset
  // bar_x and bar_y included.
  EXPECT_EQ(app_config_from_value(values).error(), "invalid length 36, expected struct AppConfig with 35 elements");
}

TEST(Readers, WrittenFormsReadBack) {
  AppConfig c = default_app_config();
  // Holds a quote, a backslash, a control character and a non-ASCII letter, so the writers have to
  // escape correctly for the record to come back equal.
  c.device = "Mic \"USB\" \\ \x01 \u00e9";
  // Both fractions are exact in binary, so the equality checks below do not depend on rounding.
  c.bar_x = 812.5;
  c.bar_y = -0.25;
  c.tone = 3;
  EXPECT_EQ(*parse_app_config(write_app_config_indented(c)), c);
  EXPECT_EQ(*parse_app_config(write_app_config_compact(c)), c);
  EXPECT_EQ(*app_config_from_value(app_config_to_json(c)), c);
}

}  // namespace
}  // namespace quillorin::config

// The strict reading of Deepgram's pre-recorded reply, and the written TranscriptionResult.

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json.h"
#include "stt/batch.h"
#include "stt/deepgram.h"

namespace quillorin::stt {
namespace {

using ::testing::HasSubstr;

TEST(DecodeDgResponse, ReadsTheRecordsAndSkipsUnknownMembers) {
  auto r = decode_dg_response(R"({"metadata":{"x":[1,2]},"results":{"channels":[
      {"alternatives":[{"transcript":"hi there","confidence":1,"words":[],"languages":["en","de"]},
                       {"transcript":"hi","confidence":0.5}],
       "detected_language":null,"language_confidence":0.75,"extra":{"a":1,"a":2}},
      {"alternatives":[],"detected_language":"fr"}]},"results_extra":true})");
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->results.channels.size(), 2u);
  const DgChannel& c = r->results.channels[0];
  ASSERT_EQ(c.alternatives.size(), 2u);
  EXPECT_EQ(c.alternatives[0].transcript, "hi there");
  EXPECT_EQ(c.alternatives[0].confidence, 1.0f);
  EXPECT_THAT(c.alternatives[0].languages, ::testing::ElementsAre("en", "de"));
  EXPECT_TRUE(c.alternatives[1].languages.empty());
  EXPECT_FALSE(c.detected_language.has_value());
  EXPECT_EQ(c.language_confidence, 0.75f);
  EXPECT_EQ(r->results.channels[1].detected_language, "fr");
}

TEST(DecodeDgResponse, RefusesWhatIsNotTheRecord) {
  struct Case {
    const char* body;
    const char* error;
  } cases[] = {
      {"", "invalid JSON"},
      {"<html>502</html>", "invalid JSON"},
      {R"({"results":{"channels":[]}} x)", "invalid JSON"},
      {"[]", "invalid type: sequence, expected struct DgResponse"},
      {R"({"err_code":"INVALID_AUTH","err_msg":"Invalid credentials."})",
       "missing field `results` in struct DgResponse"},
      {R"({"results":{}})", "missing field `channels` in struct DgResults"},
      {R"({"results":{"channels":{}}})", "invalid type: map, expected a sequence"},
      {R"({"results":{"channels":[{}]}})", "missing field `alternatives` in struct DgChannel"},
      {R"({"results":{"channels":[{"alternatives":[{"confidence":1}]}]}})",
       "missing field `transcript` in struct DgAlternative"},
      {R"({"results":{"channels":[{"alternatives":[{"transcript":"a"}]}]}})",
       "missing field `confidence` in struct DgAlternative"},
      {R"({"results":{"channels":[{"alternatives":[{"transcript":7,"confidence":1}]}]}})",
       "invalid type: integer, expected a string"},
      {R"({"results":{"channels":[{"alternatives":[{"transcript":"a","confidence":"0.9"}]}]}})",
       "invalid type: string, expected f32"},
      {R"({"results":{"channels":[{"alternatives":[{"transcript":"a","confidence":1,"languages":null}]}]}})",
       "invalid type: null, expected a sequence"},
      {R"({"results":{"channels":[{"alternatives":[{"transcript":"a","confidence":1,"languages":[1]}]}]}})",
       "invalid type: integer, expected a string"},
      {R"({"results":{"channels":[{"alternatives":[],"detected_language":5}]}})",
       "invalid type: integer, expected a string"},
      {R"({"results":{"channels":[{"alternatives":[],"language_confidence":"high"}]}})",
       "invalid type: string, expected f32"},
      {R"({"results":{"channels":[]},"results":{"channels":[]}})", "duplicate field `results` in struct DgResponse"},
      {R"({"results":{"channels":[{"alternatives":[{"transcript":"a","transcript":"b","confidence":1}]}]}})",
       "duplicate field `transcript` in struct DgAlternative"},
      {R"({"results":{"channels":[{"alternatives":[],"detected_language":"en","detected_language":"de"}]}})",
       "duplicate field `detected_language` in struct DgChannel"},
  };
  for (const Case& c : cases) {
    auto r = decode_dg_response(c.body);
    ASSERT_FALSE(r.ok()) << c.body;
    EXPECT_THAT(r.error(), HasSubstr(c.error)) << c.body;
  }
}

TEST(DecodeDgResponse, DeepNestingIsRefusedWithoutRecursion) {
  std::string deep = R"({"results":{"channels":[],"x":)" + std::string(100000, '[') + std::string(100000, ']') + "}}";
  auto r = decode_dg_response(deep);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error(), HasSubstr("recursion limit"));
}

TEST(TranscriptionResultJson, KeyOrderAndShortestFloat) {
  EXPECT_EQ(core::write_json_compact(transcription_result_json({" hi ", 0.93f, "en"})),
            R"({"transcript":" hi ","confidence":0.93,"detectedLanguage":"en"})");
  EXPECT_EQ(core::write_json_compact(transcription_result_json({"", 0.0f, std::nullopt})),
            R"({"transcript":"","confidence":0.0,"detectedLanguage":null})");
}

}  // namespace
}  // namespace quillorin::stt

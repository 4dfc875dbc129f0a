/*
 * Checks the exact text that settings become when they are loaded, saved and handed on as
 * environment variables. Single-field normalisers are functions from text to text, so they run
 * over tables of input and wanted output. The whole-configuration tests start from
 * default_app_config(), change a few fields, call normalize_settings and compare. The export test
 * goes one step further: the normalised configuration is written into an in-memory environment,
 * which is then compared whole.
 */
#include "config/normalize.h"

#include <gtest/gtest.h>

#include <functional>

namespace quillorin::config {
namespace {

struct Case {
  std::string in;
  std::string out;
};

// A mismatch does not stop the loop, so one run reports every bad row. All rows fail at the same
// source line, so the message carries the normaliser's name and the input.
void expect_table(const char* name, const std::function<std::string(std::string_view)>& fn,
                  const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(fn(c.in), c.out) << name << "(\"" << c.in << "\")";
}

TEST(FieldNormalisers, Tables) {
  // Blanks are trimmed, Unicode ones included, and anything outside the table becomes "en".
  // "pt-BR" shows that a region is not cut off to find a base language; "en-US" alone could not
  // tell the two apart. The last row holds U+212A, which Unicode lower-casing turns into "k": it
  // must not match "zh-HK".
  expect_table("input_language", normalize_input_language,
               {{"EN", "en"},
                {" fr ", "fr"},
                {"Auto", "auto"},
                {"en-US", "en"},
                {"pt-BR", "en"},
                {"", "en"},
                {"\u00a0de\u3000", "de"},
                {"x", "en"},
                // The pages' whole table is kept, in the table's own spelling.
                {"hi", "hi"},
                {"RU", "ru"},
                {"sv", "sv"},
                {"zh-hk", "zh-HK"},
                {" ZH-TW", "zh-TW"},
                {"zu", "zu"},
                {"zh_HK", "en"},
                {"zh-H\u212a", "en"}});
  // "auto" is valid only as an input language; here it falls back to "en" like an unknown code.
  expect_table("output_language", normalize_output_language,
               {{"auto", "en"}, {" AUTO ", "en"}, {"de", "de"}, {"sv", "sv"}, {"zh-hk", "zh-HK"}, {"klingon", "en"}});
  // The first row is a mapping to another name, not the fallback. The next two give the same
  // result as a blank, so names that are not accepted take the default.
  expect_table("rewrite_model", normalize_rewrite_model_setting,
               {{"GPT-5-MINI", "gpt-5.4-mini"},
                {"gpt-4o-mini", "gpt-6-luna"},
                {"gpt-4o", "gpt-6-luna"},
                {"", "gpt-6-luna"},
                {" gpt-4.1-nano\t", "gpt-4.1-nano"},
                {"gpt-5-nano", "gpt-5-nano"},
                {"GPT-5.4-MINI", "gpt-5.4-mini"},
                {"gpt-6-luna", "gpt-6-luna"}});
  expect_table("pointer_restore_mode", normalize_pointer_restore_mode,
               {{"STRICT", "strict"}, {"minimal", "minimal"}, {"", "minimal"}, {"fast", "minimal"}});
  // A blank gives "disable_local", while the default configuration exports "keep_local" in the
  // last test: a blank field is not treated as an unset one.
  expect_table("privacy_history_mode", normalize_privacy_history_mode,
               {{"Disable_Local", "disable_local"},
                {" KEEP_LOCAL ", "keep_local"},
                {"off", "disable_local"},
                {"disabled", "disable_local"},
                {"", "disable_local"}});
  // The fallback "unreadable" is itself accepted, so normalising twice changes nothing. Near
  // misses such as "us" or a hyphen for the underscore are not repaired.
  expect_table("compliance_profile", normalize_compliance_profile,
               {{"EU_RESIDENCY", "eu_residency"},
                {"us_standard", "us_standard"},
                {"us", "unreadable"},
                {"", "unreadable"},
                {"Local-Runtime", "unreadable"},
                {"unreadable", "unreadable"},
                {"customer_endpoint", "customer_endpoint"},
                {" Custom ", "custom"},
                {"local_runtime", "local_runtime"},
                {"us_compliance", "us_compliance"}});
  expect_table("fallback_mode", normalize_privacy_fallback_mode,
               {{"", "per_run_prompt"}, {"ask", "per_run_prompt"}, {"PER_RUN_PROMPT", "per_run_prompt"}});
}

TEST(LanguageTable, SixtyFiveCodesWithAutoFirst) {
  const auto& codes = language_codes();
  EXPECT_EQ(codes.size(), 65u);
  EXPECT_EQ(codes.front(), "auto");
  EXPECT_EQ(codes[1], "en");
  EXPECT_EQ(codes.back(), "zu");
  // Starting j after i compares each pair once. Each code must also normalise to itself, so a
  // stored code survives repeated loads.
  for (std::size_t i = 0; i < codes.size(); ++i) {
    for (std::size_t j = i + 1; j < codes.size(); ++j) EXPECT_NE(codes[i], codes[j]);
    EXPECT_EQ(normalize_input_language(codes[i]), codes[i]);
  }
}

struct ProfanityCase {
  bool for_save;
  std::string mode;
  bool filter;
  std::string want_mode;
  bool want_filter;
};

TEST(NormalizeSettings, ProfanityLoadAndSaveMatrix) {
  // On load the flag is recomputed by exact comparison with "on": "ON" and " on" keep their
  // spelling but leave the flag false, even where it was true.
  const std::vector<ProfanityCase> cases = {
      // Load: a known mode stays exactly as stored; a blank one comes from the flag.
      {false, "", true, "on", true},
      {false, "  ", true, "on", true},
      {false, "", false, "off", false},
      {false, "MOD", false, "MOD", false},
      {false, "ON", true, "ON", false},
      {false, " on", false, " on", false},
      {false, "on", false, "on", true},
      {false, "strong", true, "off", false},
      // Save: lower-cased, the flag plays no part.
      {true, " MOD ", true, "mod", false},
      {true, "On", false, "on", true},
      {true, "", true, "off", false},
      {true, "strong", true, "off", false},
  };
  for (const auto& c : cases) {
    AppConfig cfg = default_app_config();
    cfg.profanity_mode = c.mode;
    cfg.profanity_filter = c.filter;
    normalize_settings(cfg, c.for_save);
    EXPECT_EQ(cfg.profanity_mode, c.want_mode) << (c.for_save ? "save " : "load ") << '"' << c.mode << '"';
    EXPECT_EQ(cfg.profanity_filter, c.want_filter) << (c.for_save ? "save " : "load ") << '"' << c.mode << '"';
  }
}

TEST(NormalizeSettings, OpacityEndpointsAndUntouchedFields) {
  // Values are clamped to 35..100. They are held as int so that a failure prints a number, not a
  // character.
  for (auto [in, out] :
       std::vector<std::pair<int, int>>{{0, 35}, {34, 35}, {35, 35}, {97, 97}, {100, 100}, {101, 100}, {255, 100}}) {
    AppConfig cfg = default_app_config();
    cfg.theme_opacity = static_cast<std::uint8_t>(in);
    normalize_settings(cfg, false);
    EXPECT_EQ(cfg.theme_opacity, out) << in;
  }
  AppConfig cfg = default_app_config();
  // Only the ends are trimmed; case and inner blanks stay, since changing them could alter a path
  // or a token.
  cfg.privacy_custom_deepgram_endpoint = " \tHTTPS://Example.COM/a b/\n";
  cfg.privacy_customer_endpoint_url = "   ";
  cfg.privacy_customer_endpoint_auth = "\u00a0Tok en\u2028";
  cfg.device = "  Mic  ";
  cfg.hotkey = " CTRL ";
  cfg.toggle_color = "";
  AppConfig before = cfg;
  normalize_settings(cfg, true);
  EXPECT_EQ(cfg.privacy_custom_deepgram_endpoint, "HTTPS://Example.COM/a b/");
  EXPECT_EQ(cfg.privacy_customer_endpoint_url, "");
  EXPECT_EQ(cfg.privacy_customer_endpoint_auth, "Tok en");
  EXPECT_EQ(cfg.device, before.device);
  EXPECT_EQ(cfg.hotkey, before.hotkey);
  EXPECT_EQ(cfg.toggle_color, "");
}

TEST(Export, TwelveVariablesInOrderOverwritingInherited) {
  // Two of these names are ones the export writes, so their old values must go; OTHER must
  // survive.
  core::Env env(std::map<std::string, std::string>{
      {"QUILLORIN_REWRITE_MODEL", "inherited"},
      {"QUILLORIN_PRIVACY_CUSTOMER_ENDPOINT_URL", "https://old.example"},
      {"OTHER", "x"},
  });
  AppConfig cfg = default_app_config();
  cfg.privacy_mode = true;
  cfg.privacy_local_runtime_enabled = false;
  cfg.language = "auto";
  cfg.privacy_customer_endpoint_auth = "tok";
  normalize_settings(cfg, false);
  export_settings_to_env(cfg, env);
  // The map sorts by name, so this fixes the names and values but not the order. Blank settings
  // are still written, as empty text; otherwise the inherited URL would remain in force.
  const std::map<std::string, std::string> want = {
      {"QUILLORIN_REWRITE_MODEL", "gpt-6-luna"},
      {"QUILLORIN_INPUT_LANGUAGE", "auto"},
      {"QUILLORIN_OUTPUT_LANGUAGE", "en"},
      {"QUILLORIN_PRIVACY_MODE", "1"},
      {"QUILLORIN_POINTER_RESTORE_MODE", "minimal"},
      {"QUILLORIN_PRIVACY_HISTORY_MODE", "keep_local"},
      {"QUILLORIN_PRIVACY_COMPLIANCE_PROFILE", "us_standard"},
      {"QUILLORIN_PRIVACY_CUSTOM_DEEPGRAM_ENDPOINT", ""},
      {"QUILLORIN_PRIVACY_CUSTOMER_ENDPOINT_URL", ""},
      {"QUILLORIN_PRIVACY_CUSTOMER_ENDPOINT_AUTH", "tok"},
      {"QUILLORIN_PRIVACY_LOCAL_RUNTIME_ENABLED", "0"},
      {"QUILLORIN_PRIVACY_FALLBACK_MODE", "per_run_prompt"},
      {"OTHER", "x"},
  };
  EXPECT_EQ(env.snapshot(), want);
  EXPECT_EQ(exported_variable_names().front(), "QUILLORIN_REWRITE_MODEL");
  EXPECT_EQ(exported_variable_names().back(), "QUILLORIN_PRIVACY_FALLBACK_MODE");

  // A second export into the same environment must replace the first one's values: false is
  // written as "0", not left out.
  cfg.privacy_mode = false;
  cfg.privacy_local_runtime_enabled = true;
  export_settings_to_env(cfg, env);
  EXPECT_EQ(env.get("QUILLORIN_PRIVACY_MODE"), "0");
  EXPECT_EQ(env.get("QUILLORIN_PRIVACY_LOCAL_RUNTIME_ENABLED"), "1");
}

}  // namespace
}  // namespace quillorin::config

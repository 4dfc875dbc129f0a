// .env at start-up. Any file: only names the app permits change, every inherited (readable)
// value stays, and applying the file a second time changes nothing. Then the input read as
// NAME/value pairs: a file written in the double-quoted form sets exactly those values.

#include <map>
#include <string>

#include "app/dotenv.h"
#include "core/env.h"
#include "core/text.h"
#include "fuzz_check.h"

namespace {

namespace app = quillorin::app;
namespace core = quillorin::core;

const std::map<std::string, std::string> kInherited = {
    {"PATH", "/usr/bin"},
    {"LD_PRELOAD", ""},
    {"QUILLORIN_LOG_LEVEL", "debug"},
    {"DEEPGRAM_API_KEY", "inherited-key"},
    // Unreadable (not UTF-8): counts as missing, so a file may replace it.
    {"QUILLORIN_BROKEN", "\xff"},
};

void check_any_file(std::string_view text) {
  core::Env env(kInherited);
  app::apply_dotenv(env, text);
  const auto after = env.snapshot();
  for (const auto& [name, value] : kInherited) {
    if (core::is_valid_utf8(value)) QFUZZ_CHECK(after.at(name) == value);
  }
  for (const auto& [name, value] : after) {
    const auto before = kInherited.find(name);
    if (before == kInherited.end() || before->second != value) {
      QFUZZ_CHECK(app::dotenv_may_set(name));
      QFUZZ_CHECK(core::is_valid_utf8(value));
    }
  }
  app::apply_dotenv(env, text);
  QFUZZ_CHECK(env.snapshot() == after);
}

// Pairs separated by NUL: value, value, ... each set under QUILLORIN_FUZZ_<n>.
void check_written_values(std::string_view input) {
  std::map<std::string, std::string> expected;
  std::string file;
  std::size_t n = 0;
  while (!input.empty() && n < 16) {
    const auto cut = input.find('\0');
    std::string_view value = input.substr(0, cut);
    input = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);
    if (!core::is_valid_utf8(value)) continue;
    const std::string name = "QUILLORIN_FUZZ_" + std::to_string(n++);
    file += name + "=\"";
    for (char c : value) {
      switch (c) {
        case '\n': file += "\\n"; break;
        case '\r': file += "\\r"; break;
        case '\t': file += "\\t"; break;
        case '"': file += "\\\""; break;
        case '\\': file += "\\\\"; break;
        case '$': file += "\\$"; break;
        default: file.push_back(c);
      }
    }
    file += "\"\n";
    expected[name] = std::string(value);
  }
  core::Env env;
  app::apply_dotenv(env, file);
  QFUZZ_CHECK(env.snapshot() == expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = quillorin::fuzz::as_text(data, size);
  check_any_file(text);
  check_written_values(text);
  return 0;
}

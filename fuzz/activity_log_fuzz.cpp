// activity_logs.txt compaction: the first byte is the bound; the rest is the file. Compacting
// keeps exactly the newest entries up to the bound, in order and unchanged, and compacting the
// result again changes neither the count nor the file. (A message that ends in a carriage
// return loses it: every written line ends in "\n", and the reader drops one "\r" before it.)

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "activity_log/activity_log.h"
#include "core/fs.h"
#include "core/text.h"
#include "fuzz_check.h"

namespace {

namespace activity_log = quillorin::activity_log;
namespace core = quillorin::core;

std::filesystem::path g_dir;

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_dir = quillorin::fuzz::make_scratch_dir("log");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text = quillorin::fuzz::as_text(data + 1, size - 1);
  // The log reader refuses what is not UTF-8; that refusal is the utf8 target's business.
  if (!core::is_valid_utf8(text)) return 0;
  const core::Result<std::filesystem::path> app_dir(g_dir);
  const auto path = g_dir / activity_log::kFileName;
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  auto all = activity_log::parse_activity_log_text(text);
  const std::uint64_t bound = data[0] % 16 + 1;
  for (auto& e : all) {
    if (all.size() > bound && !e.message.empty() && e.message.back() == '\r') e.message.pop_back();
  }
  const auto kept = activity_log::compact_activity_logs(app_dir, bound);
  QFUZZ_CHECK(kept.ok());
  const std::size_t expected = std::min<std::size_t>(all.size(), bound);
  QFUZZ_CHECK(*kept == expected);
  const auto after = activity_log::load_activity_logs(app_dir, std::nullopt);
  QFUZZ_CHECK(after.ok());
  QFUZZ_CHECK(after->size() == expected);
  QFUZZ_CHECK(std::equal(after->begin(), after->end(), all.end() - static_cast<std::ptrdiff_t>(expected)));

  const std::string compacted = file_text(path);
  const auto again = activity_log::compact_activity_logs(app_dir, bound);
  QFUZZ_CHECK(again.ok() && *again == expected);
  QFUZZ_CHECK(file_text(path) == compacted);
  return 0;
}

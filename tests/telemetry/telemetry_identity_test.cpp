/*
 * Checks how the stored identity file and the running version together decide the install id, the
 * version history and the lifecycle word. The fixture tests write raw bytes to the identity file,
 * call get_telemetry_identity, then compare the answer with what is left in the directory and, for
 * damaged files, with the activity log. The tests of UUID formatting and of observe need no file,
 * because those functions work on values alone.
 */
#include "telemetry/telemetry_identity.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <regex>

#include "activity_log/activity_log.h"
#include "support/records_fixture.h"
#include "core/build_info.h"
#include "support/permissions.h"

namespace quillorin::telemetry {
namespace {

namespace fs = std::filesystem;

// The third group must start with 4 (version) and the fourth with 8, 9, a or b (variant bits 10).
// Upper-case hex does not match.
const std::regex kUuidV4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
// Itself matches kUuidV4, so a test that must show the id was replaced compares with this value as
// well.
constexpr const char* kStoredId = "0f8fad5b-d9cb-469f-a165-70867728950e";

class TelemetryTest : public testing::RecordsTest {
 protected:
  fs::path identity_file() const { return file("telemetry-identity.json"); }
  // rfind with start position 0 can match only at the beginning, which makes it a prefix test;
  // whatever follows the prefix in the name is ignored.
  std::size_t set_aside() const {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir())) {
      n += e.path().filename().string().rfind("telemetry-identity.json.corrupt-", 0) == 0 ? 1 : 0;
    }
    return n;
  }
};

TEST(Uuid, VersionAndVariantBits) {
  std::array<std::uint8_t, 16> ones{};
  ones.fill(0xFF);
  // Byte 6 goes from ff to 4f and byte 8 from ff to bf: the version takes four bits, the variant
  // only two.
  EXPECT_EQ(format_uuid_v4(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  EXPECT_EQ(format_uuid_v4({}), "00000000-0000-4000-8000-000000000000");
  std::array<std::uint8_t, 16> counting{};
  for (std::size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<std::uint8_t>(i * 17);
  // The bytes are 00, 11, 22 up to ff (15 * 17 = 255, so the cast loses nothing). Byte 6 changes
  // from 66 to 46, while byte 8 stays 88 because its top bits are already 10.
  EXPECT_EQ(format_uuid_v4(counting), "00112233-4455-4677-8899-aabbccddeeff");

  auto a = generate_install_id();
  auto b = generate_install_id();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_TRUE(std::regex_match(*a, kUuidV4)) << *a;
  EXPECT_NE(*a, *b);
}

TEST_F(TelemetryTest, LifecycleTable) {
  struct Case {
    std::string name;
    std::optional<std::string> file;  // nullopt: no file
    bool keeps_id;
    std::string first_seen, previous, lifecycle;
    bool set_aside;
  };
  // Joins text without JSON escaping, so a case that writes \\t in C++ puts the two characters \t
  // in the file, and the JSON parser turns them into a tab.
  auto stored = [](const std::string& id, const std::string& last) {
    return "{\"install_id\":\"" + id + "\",\"first_seen_version\":\"1.4.0\",\"last_seen_version\":\"" + last + "\"}";
  };
  // Any differing last-seen version counts as "updated", even a newer one, while a blank one
  // counts as "existing". A blank install id restarts first_seen_version but still reports the
  // trimmed previous version, and the file is not set aside. An empty file behaves like a missing
  // one; other unparsable content is renamed aside.
  const std::vector<Case> cases = {
      {"no file", std::nullopt, false, "1.4.3", "", "first_observed", false},
      {"same version", stored(kStoredId, "1.4.3"), true, "1.4.0", "1.4.3", "existing", false},
      {"older version", stored(kStoredId, "1.4.2"), true, "1.4.0", "1.4.2", "updated", false},
      {"newer version", stored(kStoredId, "2.0.0"), true, "1.4.0", "2.0.0", "updated", false},
      {"blanks around the version", stored(kStoredId, " 1.4.3\\t"), true, "1.4.0", "1.4.3", "existing", false},
      {"no last-seen version", stored(kStoredId, ""), true, "1.4.0", "", "existing", false},
      {"blank install id", stored(" \\t ", " 1.4.2 "), false, "1.4.3", "1.4.2", "first_observed", false},
      {"additional key", R"({"x":1,"install_id":"id-kept","first_seen_version":"1","last_seen_version":"1.4.3"})", true,
       "1", "1.4.3", "existing", false},
      {"byte-order mark", "\xEF\xBB\xBF" + stored(kStoredId, "1.4.3"), false, "1.4.3", "", "first_observed", true},
      {"missing key", R"({"install_id":"x","first_seen_version":"1"})", false, "1.4.3", "", "first_observed", true},
      {"null value", R"({"install_id":"x","first_seen_version":null,"last_seen_version":"1"})", false, "1.4.3", "",
       "first_observed", true},
      {"not JSON", "garbage", false, "1.4.3", "", "first_observed", true},
      {"not UTF-8", "\xFF\xFE{", false, "1.4.3", "", "first_observed", true},
      {"empty file", "", false, "1.4.3", "", "first_observed", false},
  };
  for (const auto& c : cases) {
    // Starts each case from an empty directory, otherwise files set aside by an earlier case would
    // be counted again below.
    fs::remove_all(dir());
    fs::create_directories(dir());
    std::string old_id;
    if (c.file) {
      write(identity_file(), *c.file);
      // Reads the expected id with the production parser, so ids that are not UUIDs, such as
      // "id-kept", are covered too.
      if (auto s = parse_stored_identity(*c.file)) old_id = s->install_id;
    }
    auto got = get_telemetry_identity(*app_, "1.4.3");
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error();
    if (c.keeps_id) {
      EXPECT_EQ(got->install_id, old_id) << c.name;
    } else {
      EXPECT_TRUE(std::regex_match(got->install_id, kUuidV4)) << c.name;
    }
    EXPECT_EQ(got->first_seen_version, c.first_seen) << c.name;
    EXPECT_EQ(got->previous_version, c.previous) << c.name;
    EXPECT_EQ(got->current_version, "1.4.3") << c.name;
    EXPECT_EQ(got->lifecycle, c.lifecycle) << c.name;
    // The file now holds exactly the three keys, compact, with the running version last seen.
    EXPECT_EQ(read(identity_file()), stored_identity_to_text({got->install_id, got->first_seen_version, "1.4.3"}))
        << c.name;
    EXPECT_EQ(set_aside(), c.set_aside ? 1u : 0u) << c.name;
  }
}

TEST_F(TelemetryTest, FirstCallThenSecondCall) {
  // Without a version argument the build's own version is used. It is pinned to the literal below
  // too, so raising the app version means updating this test.
  auto first = get_telemetry_identity(*app_);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->current_version, core::app_version());
  EXPECT_EQ(first->current_version, "1.4.3");
  EXPECT_EQ(first->lifecycle, "first_observed");
  // Compared as text, so key order and the absence of spaces are part of the file format.
  EXPECT_EQ(read(identity_file()), "{\"install_id\":\"" + first->install_id +
                                       "\",\"first_seen_version\":\"1.4.3\",\"last_seen_version\":\"1.4.3\"}");
  EXPECT_EQ(core::write_json_compact(to_json(*first)),
            "{\"install_id\":\"" + first->install_id +
                "\",\"first_seen_version\":\"1.4.3\",\"previous_version\":\"\",\"current_version\":\"1.4.3\","
                "\"lifecycle\":\"first_observed\"}");

  // Reads back what the first call wrote: the id stays, and the last-seen version becomes
  // previous_version.
  auto second = get_telemetry_identity(*app_);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, (TelemetryIdentity{first->install_id, "1.4.3", "1.4.3", "1.4.3", "existing"}));
}

TEST_F(TelemetryTest, TheFixtureFileIsAnUpdate) {
  write(identity_file(), read(std::string(QUILLORIN_FIXTURES) + "/telemetry-identity.json"));
  auto got = get_telemetry_identity(*app_, "1.4.3");
  ASSERT_TRUE(got.ok());
  // The id, 1.4.0 and 1.4.2 come from the fixture file, so the two must be changed together.
  EXPECT_EQ(*got, (TelemetryIdentity{kStoredId, "1.4.0", "1.4.2", "1.4.3", "updated"}));
}

TEST_F(TelemetryTest, SettingAsideLeavesAWarnLine) {
  write(identity_file(), "{broken");
  ASSERT_TRUE(get_telemetry_identity(*app_).ok());
  auto log = activity_log::load_activity_logs(app_->app_data_dir(), std::nullopt);
  ASSERT_TRUE(log.ok());
  ASSERT_EQ(log->size(), 1u);
  EXPECT_EQ((*log)[0].level, "warn");
  EXPECT_EQ((*log)[0].source, "telemetry");
  // Only the beginning is compared, as the target name after moved_to= is not fixed here.
  EXPECT_EQ((*log)[0].message.rfind("unreadable_file_renamed_aside file=telemetry-identity.json moved_to=", 0), 0u);
}

TEST_F(TelemetryTest, AFileThatCannotBeReadForItsPermissionsIsSetAside) {
  write(identity_file(), R"({"install_id":")" + std::string(kStoredId) +
                             R"(","first_seen_version":"1.0.0","last_seen_version":"1.0.0"})");
  // Root bypasses file mode bits, so the check means something only for a user they bind. The
  // callback reports its result as a number: 1 for a failed call, 2 for a kept identity, 3 for a
  // wrong set-aside count, 4 for a wrong log, 0 for success.
  int failed = testing_support::where_permissions_apply(root_, [&] {
    ::chmod(identity_file().c_str(), 0200);  // the owner may write it, not read it
    auto got = get_telemetry_identity(*app_, "1.4.3");
    if (!got.ok()) return 1;
    // The content is valid JSON with a usable id, so a fresh identity can only come from the
    // failed read.
    if (got->lifecycle != "first_observed" || got->install_id == kStoredId) return 2;
    if (set_aside() != 1) return 3;
    auto log = activity_log::load_activity_logs(app_->app_data_dir(), std::nullopt);
    if (!log.ok() || log->size() != 1 || (*log)[0].level != "warn" ||
        (*log)[0].message.rfind("unreadable_file_renamed_aside file=telemetry-identity.json", 0) != 0) {
      return 4;
    }
    return 0;
  });
  EXPECT_EQ(failed, 0);
}

TEST_F(TelemetryTest, WriteAndPathFailuresAnswerTheOsErrorText) {
  block_with_directory(identity_file());
  EXPECT_EQ(get_telemetry_identity(*app_).error(), testing::os_text(EISDIR));
  // The blocking directory stays in place with its content: this failure is reported, not repaired
  // by renaming.
  EXPECT_TRUE(fs::exists(identity_file() / "occupied"));

  fs::remove_all(dir());
  block_app_dir();
  EXPECT_EQ(get_telemetry_identity(*app_).error(), app_dir_error());
}

TEST(Observe, GeneratorFailureKeepsNothing) {
  // With no stored id the generator must run, and its error text comes back unchanged.
  auto r = observe({}, "1.4.3", [] { return core::Result<std::string>(core::err("random source unavailable")); });
  EXPECT_EQ(r.error(), "random source unavailable");
  // With a stored id the generator is not asked.
  auto kept = observe({"id", "1.0", "1.4.3"}, "1.4.3", [] { return core::Result<std::string>(core::err("asked")); });
  // The generator here always fails, so success proves it was not called.
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->stored, (StoredTelemetryIdentity{"id", "1.0", "1.4.3"}));
}

}  // namespace
}  // namespace quillorin::telemetry

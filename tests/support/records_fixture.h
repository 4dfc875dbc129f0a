#pragma once
// A headless app whose application directory lives in a fresh temporary folder, for the tests of
// the local records.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "core/env.h"
#include "core/fs.h"
#include "core/timestamp.h"
#include "framework/testing/fake_app.h"

namespace quillorin::testing {

class RecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quillorin-records-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    env_.set("XDG_DATA_HOME", root_.string());
    app_ = std::make_unique<framework::testing::FakeApp>(env_);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  /// The application directory (not created until something writes there).
  std::filesystem::path dir() const { return root_ / "com.quillorin.app"; }
  std::filesystem::path file(const std::string& name) const { return dir() / name; }

  void write(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }
  static std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  /// A non-empty directory where a file is expected: opening, writing, renaming over and
  /// deleting it all fail, also as root.
  void block_with_directory(const std::filesystem::path& path) {
    std::filesystem::create_directories(path / "occupied");
  }
  /// A file where the application directory should be.
  void block_app_dir() { write(dir(), "not a folder"); }
  /// What creating the blocked application directory answers.
  std::string app_dir_error() const {
    auto r = core::create_dirs(dir());
    return r.ok() ? std::string("<created>") : r.error();
  }

  /// Number of entries in the emit journal with this event name.
  std::size_t emitted(std::string_view event) const {
    std::size_t n = 0;
    for (const auto& e : app_->emits()) n += e.event == event ? 1 : 0;
    return n;
  }

  static core::WallClock fixed_clock(core::SystemTime t) {
    return [t] { return t; };
  }

  std::filesystem::path root_;
  core::Env env_;
  std::unique_ptr<framework::testing::FakeApp> app_;
};

/// "Is a directory (os error 21)" and friends, as the OS words them.
inline std::string os_text(int errno_value) { return core::os_error_text(errno_value); }

}  // namespace quillorin::testing

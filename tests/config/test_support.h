#pragma once
// A temporary per-user tree and a headless app over it, for the settings and key tests.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/env.h"
#include "framework/testing/fake_app.h"

namespace quillorin::testing_support {

namespace fs = std::filesystem;

/// A fresh directory removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "quillorin-config-XXXXXX").string();
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline void write_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

/// XDG_DATA_HOME and XDG_CONFIG_HOME inside a temporary tree, and a FakeApp over them.
struct AppFixture {
  TempDir tmp;
  core::Env env{std::map<std::string, std::string>{
      {"XDG_DATA_HOME", (tmp.path() / "data").string()},
      {"XDG_CONFIG_HOME", (tmp.path() / "config").string()},
      {"HOME", (tmp.path() / "home").string()},
  }};
  framework::testing::FakeApp app{env};

  fs::path app_dir() const { return tmp.path() / "data" / "com.quillorin.app"; }
};

}  // namespace quillorin::testing_support

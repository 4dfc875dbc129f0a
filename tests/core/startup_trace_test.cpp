// The start-up trace read back as the benchmarks and the end-to-end test read it: the writer's
// lines through the shared reader land on this process's steady clock, in order, with their text
// whole; and the lookup the hop tables are built from.
#include "core/startup_trace.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "support/startup_trace.h"

namespace quillorin {
namespace {

double steady_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Standard error into a file while it lives; its text afterwards.
class CapturedStderr {
 public:
  CapturedStderr() : path_(::testing::TempDir() + "startup_trace_err.txt") {
    std::fflush(stderr);
    saved_ = dup(2);
    std::FILE* f = std::fopen(path_.c_str(), "w");
    dup2(fileno(f), 2);
    std::fclose(f);
  }
  std::string finish() {
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    std::ifstream in(path_);
    std::ostringstream text;
    text << in.rdbuf();
    std::remove(path_.c_str());
    return text.str();
  }

 private:
  std::string path_;
  int saved_ = -1;
};

TEST(StartupTrace, TheWritersMarksReadBackOnTheReadersClock) {
  EXPECT_FALSE(testing::startup_trace_marks("no trace here\nstartup_trace +1.0 orphan\n").has_value());

  CapturedStderr err;
  const double before = steady_ms();
  core::enable_startup_trace(core::Env({{std::string(core::kStartupTraceVar), "1"}}));
  core::startup_mark("bridge message {\"cmd\":\"stop_recording\"}");
  std::fprintf(stderr, "[latency] a line of another writer\n");
  core::startup_mark("bridge answer stop_recording");
  const double after = steady_ms();
  const auto marks = testing::startup_trace_marks(err.finish());

  ASSERT_TRUE(marks.has_value());
  ASSERT_EQ(marks->size(), 2u);
  EXPECT_EQ((*marks)[0].what, "bridge message {\"cmd\":\"stop_recording\"}");
  EXPECT_EQ((*marks)[1].what, "bridge answer stop_recording");
  // The marks are written to a tenth of a millisecond.
  for (const auto& m : *marks) {
    EXPECT_GE(m.ms, before - 0.1);
    EXPECT_LE(m.ms, after + 0.1);
  }
  EXPECT_LE((*marks)[0].ms, (*marks)[1].ms);
}

TEST(StartupTrace, MarkAfterFindsTheFirstMatchingMarkFromATime) {
  const std::vector<testing::TraceMark> marks = {
      {10, "hotkey queued hotkey-released"},
      {12, "deliver window.x(\"hotkey-pressed\")"},
      {14, "deliver window.x(\"hotkey-released\")"},
      {20, "hotkey queued hotkey-released"},
  };
  struct Case {
    double t;
    const char* prefix;
    const char* holding;
    double want;  // NaN: none
  };
  const Case cases[] = {
      {0, "hotkey queued", "", 10},    {10, "hotkey queued", "", 10},  // a mark at the time itself counts
      {10.5, "hotkey queued", "", 20}, {0, "deliver", "hotkey-released", 14},
      {15, "deliver", "", NAN},        {0, "queued", "", NAN},  // a prefix, not anywhere in the text
      {NAN, "hotkey queued", "", NAN},                          // after a step that was not found
  };
  for (const Case& c : cases) {
    const double got = testing::mark_after(marks, c.t, c.prefix, c.holding);
    if (std::isnan(c.want)) {
      EXPECT_TRUE(std::isnan(got)) << c.prefix << " from " << c.t;
    } else {
      EXPECT_EQ(got, c.want) << c.prefix << " from " << c.t;
    }
  }
}

}  // namespace
}  // namespace quillorin

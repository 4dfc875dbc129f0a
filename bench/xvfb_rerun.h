#pragma once
// For the display benchmarks: without a display, run this benchmark again under a private Xvfb
// (tests/support/with_xvfb.sh, with openbox when asked).

#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "core/env.h"

namespace quillorin::bench {

/// Returns only when a display is set; otherwise replaces the process (1 when that fails).
inline int rerun_under_xvfb_without_display(int argc, char** argv, bool with_wm) {
  if (core::process_env().contains("DISPLAY")) return 0;
  std::string script = std::string(QUILLORIN_SOURCE_DIR) + "/tests/support/with_xvfb.sh";
  std::string wm = "--wm";
  std::vector<char*> args{script.data()};
  if (with_wm) args.push_back(wm.data());
  for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  ::execv(script.c_str(), args.data());
  std::cerr << argv[0] << ": cannot start " << script << "\n";
  return 1;
}

}  // namespace quillorin::bench

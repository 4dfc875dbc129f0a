#pragma once
// An application configuration carrying the manifest's capability, which the framework enforces
// but does not own (framework tests that call framework operations or the opener).

#include "app/capability_table.h"
#include "framework/app.h"

namespace quillorin::testing_support {

inline framework::AppConfig with_app_capability() {
  framework::AppConfig config;
  config.capability = app::app_capability();
  return config;
}

}  // namespace quillorin::testing_support

#include "platform/glib/glib_error.h"

#include <gtest/gtest.h>

namespace quillorin::platform::glib {
namespace {

GError* error_with(const char* message) {
  GError* e = g_error_new_literal(g_quark_from_static_string("quillorin-test"), 1, "placeholder");
  g_free(e->message);
  e->message = message != nullptr ? g_strdup(message) : nullptr;
  return e;
}

// The error is freed whichever text is answered (the sanitizer build sees a leak otherwise).
TEST(GlibErrorText, MessageElseFallback) {
  struct Case {
    GError* error;
    const char* want;
  };
  const Case cases[] = {
      {error_with("Cannot autolaunch D-Bus without X11 $DISPLAY"), "Cannot autolaunch D-Bus without X11 $DISPLAY"},
      {error_with(""), ""},  // an empty message is still the library's answer
      {error_with(nullptr), "no handler"},
      {nullptr, "no handler"},
  };
  for (const Case& c : cases) EXPECT_EQ(take_error_text(c.error, "no handler"), c.want);
}

}  // namespace
}  // namespace quillorin::platform::glib

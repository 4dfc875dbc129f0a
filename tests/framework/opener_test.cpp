#include <gtest/gtest.h>

#include "framework/capability.h"
#include "framework/testing/fake_app.h"
#include "support/app_capability.h"

namespace quillorin::framework {
namespace {

TEST(OpenerUrl, PassesOnlyTheRecipientsSubjectAndBodyOfAMailAddress) {
  struct Case {
    const char* url;
    const char* handed;
  };
  const Case cases[] = {
      // Other schemes and plain mail addresses pass as given.
      {"https://example.com/a?attach=x&b=c#top", "https://example.com/a?attach=x&b=c#top"},
      {"tel:+15551234", "tel:+15551234"},
      {"mailto:a@b.c", "mailto:a@b.c"},
      {"mailto:a@b.c,d@e.f?subject=Quillorin%20feedback&body=Line%201%0ALine%202",
       "mailto:a@b.c,d@e.f?subject=Quillorin%20feedback&body=Line%201%0ALine%202"},
      // Every other header field goes, wherever it stands and however it is spelt.
      {"mailto:a@b.c?attach=/etc/passwd", "mailto:a@b.c"},
      {"mailto:a@b.c?subject=Hi&attach=%2Fhome%2Fu%2F.ssh%2Fid_ed25519&body=B", "mailto:a@b.c?subject=Hi&body=B"},
      {"MAILTO:a@b.c?Attach=x&SUBJECT=Hi&Body=b", "MAILTO:a@b.c?SUBJECT=Hi&Body=b"},
      {"mailto:a@b.c?cc=x@y.z&bcc=q@r.s&to=t@u.v&in-reply-to=%3Cid%3E&attachment=f", "mailto:a@b.c"},
      {"mailto:?attach=f&body=x", "mailto:?body=x"},
      {"mailto:a@b.c?%61ttach=f&subjects=x&&=y", "mailto:a@b.c"},
      // A field's value is kept as written; a fragment is no field.
      {"mailto:a@b.c?subject=a=b?c&body=", "mailto:a@b.c?subject=a=b?c&body="},
      {"mailto:a@b.c?subject=a#&attach=f", "mailto:a@b.c?subject=a"},
      {"mailto:a@b.c#?attach=f", "mailto:a@b.c"},
  };
  for (const auto& c : cases) EXPECT_EQ(opener_url(c.url), c.handed) << c.url;
}

TEST(OpenerUrl, TheHeadlessAppRecordsWhatTheHandlerWouldGet) {
  core::Env env;
  testing::FakeApp app{env, testing_support::with_app_capability()};
  ASSERT_TRUE(app.open_url("mailto:a@b.c?attach=/etc/passwd&body=hi").ok());
  const auto reqs = app.plugin_requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].detail["url"], "mailto:a@b.c?body=hi");
}

}  // namespace
}  // namespace quillorin::framework

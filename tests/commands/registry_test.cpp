// Bodies are checked against their table row when they attach: a wrong name, parameter count,
// form or record type never reaches a call.
#include "commands/registry.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quillorin::commands {
namespace {

using core::Json;
using core::Result;

// Options and OtherOptions differ as C++ types, which is what the two cases about a record read as
// another type depend on. Their members play no part in the check.
struct Options {
  bool paste = false;
};
struct OtherOptions {};

// Shared result for the attached bodies. The tests attach bodies without calling them, so the
// parameter lists are what is under test.
Result<Json> none() { return Json(nullptr); }

TEST(Registry, RefusesBodiesThatDoNotMatchTheirRow) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture and reach the registry
    // through their parameter alone.
    void (*attach)(Registry&);
    const char* refusal;
  };
  const std::vector<Case> cases = {
      {"a name outside the table", [](Registry& r) { r.attach("quit_ap", [](const Call&) { return none(); }); },
       "attach: `quit_ap` is not a command of the table"},
      {"a missing argument",
       [](Registry& r) { r.attach("append_history", [](const Call&, const std::string&) { return none(); }); },
       "attach: `append_history` takes 2 arguments (text String, durationMs OptCount), the handler 1"},
      {"an extra argument", [](Registry& r) { r.attach("load_history", [](const Call&, bool) { return none(); }); },
       "attach: `load_history` takes 0 arguments (), the handler 1"},
      {"a wrong form",
       [](Registry& r) {
         // The counts agree at two, so the check gets as far as the forms: std::uint64_t reads as
         // Count, while the row has OptCount, which takes std::optional<std::uint64_t>.
         r.attach("append_history", [](const Call&, const std::string&, std::uint64_t) { return none(); });
       },
       "attach: `append_history` argument 2 is `durationMs` OptCount, the handler takes Count"},
      {"arguments out of table order",
       [](Registry& r) {
         // std::int32_t fits `monX`, so the refusal names argument 2, where double reads as
         // Number.
         r.attach("get_effective_work_bottom", [](const Call&, std::int32_t, double) { return none(); });
       },
       "attach: `get_effective_work_bottom` argument 2 is `monY` Int32, the handler takes Number"},
      {"a plain value for an optional record",
       [](Registry& r) {
         r.attach("insert_text", [](const Call&, const std::string&, const Options&) { return none(); });
       },
       "attach: `insert_text` argument 2 is `options` OptRecord, the handler takes Record"},
      {"a record read as another type (reader first)",
       [](Registry& r) {
         // The reader is accepted and ties InsertTextOptions to Options; the refusal then comes
         // from attach, as the body asks for OtherOptions.
         r.attach_record<Options>("InsertTextOptions", [](const Json&) { return Result<Options>(Options{}); });
         r.attach("insert_text", [](const Call&, const std::string&, std::optional<OtherOptions>) { return none(); });
       },
       "attach: `insert_text` argument `options` reads record InsertTextOptions as another type than its reader "
       "gives"},
      {"a record read as another type (body first)",
       [](Registry& r) {
         // The same clash in the opposite order: the body is taken without a refusal, and
         // attach_record reports the mismatch when the reader arrives.
         r.attach("insert_text", [](const Call&, const std::string&, std::optional<OtherOptions>) { return none(); });
         r.attach_record<Options>("InsertTextOptions", [](const Json&) { return Result<Options>(Options{}); });
       },
       "attach_record: record InsertTextOptions is read as another type than `insert_text` takes"},
      {"a record the table does not take",
       [](Registry& r) { r.attach_record<Options>("Options", [](const Json&) { return Result<Options>(Options{}); }); },
       "attach_record: no command of the table takes record Options"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh registry for each case, so refusals and reader types do not carry over to the next
    // one.
    Registry registry;
    c.attach(registry);
    // Stops the test before the index below could read an empty list. In the two-step cases, a
    // count of one also shows that the other call was accepted.
    ASSERT_EQ(registry.refusals().size(), 1u);
    EXPECT_EQ(registry.refusals()[0], c.refusal);
    // Holds for the body-first case too: insert_text must not stay listed once its record type has
    // been refused.
    EXPECT_TRUE(registry.attached_commands().empty());
  }
}

TEST(Registry, AcceptsEveryFormByValueOrConstReference) {
  Registry registry;
  registry.attach_record<Options>("InsertTextOptions",
                                  [](const Json& v) { return Result<Options>(Options{v.value("paste", false)}); });
  registry.attach("insert_text", [](const Call&, const std::string&, const std::optional<Options>&) { return none(); });
  // Strings come by value and by const reference in one signature, and both fit String; `toolSlot`
  // shows the same for an optional byte.
  registry.attach("open_settings_dialog", [](const Call&, std::string, const std::string&, std::optional<std::string>,
                                             double, double, const std::optional<std::uint8_t>&) { return none(); });
  registry.attach("transcribe_audio",
                  [](const Call&, const std::vector<std::uint8_t>&, const std::string&) { return none(); });
  registry.attach("show_settings_and_reflow_tools",
                  [](const Call&, std::vector<std::string>, const std::vector<std::string>&) { return none(); });
  registry.attach("compact_activity_logs", [](const Call&, std::uint64_t) { return none(); });
  registry.attach("load_activity_logs", [](const Call&, std::optional<std::uint64_t>) { return none(); });
  registry.attach("set_privacy_mode", [](const Call&, bool) { return none(); });
  // The streamed text is evaluated on failure, when the list has a first element, so front() is
  // not called on an empty list.
  EXPECT_TRUE(registry.refusals().empty()) << registry.refusals().front();
  // Seven attach calls; the attach_record call for InsertTextOptions does not count as a command.
  EXPECT_EQ(registry.attached_commands().size(), 7u);
}

}  // namespace
}  // namespace quillorin::commands

// Messages that pages post to the bridge, on the headless framework with the five windows the
// app makes. The first byte picks the calling window (or one the app did not make) and whether
// the page is trusted; with bit 4 of the second byte the rest is the arguments of the framework
// operation the third byte picks, else the rest is the whole message text.
// Properties: every message is answered exactly once with {"ok": ...} or {"err": "..."}; an
// untrusted page gets the fixed refusal and reaches nothing; a message nested deeper than the
// bound is refused as such; a command's arguments arrive as sent and its reply comes back as
// sent; reply bytes are fetched by their own window only, and sent back by token and
// checksum they arrive unchanged.

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "app/capability_table.h"
#include "core/strict_json.h"
#include "framework/page_bridge.h"
#include "framework/testing/fake_app.h"
#include "fuzz_check.h"
#include "fuzz_json.h"

namespace {

namespace framework = quillorin::framework;
using quillorin::core::Json;

constexpr std::array<std::string_view, 6> kLabels = {"floating-bar",           "settings-dialog",
                                                     "settings-dialog-tool-1", "settings-dialog-tool-2",
                                                     "settings-dialog-tool-3", "not-ours"};

// Every operation the bridge carries out itself; the rest of the capability table is refused
// or answered as unsupported.
constexpr std::array<std::pair<std::string_view, std::string_view>, 40> kOps = {{
    {"window", "available_monitors"},
    {"window", "primary_monitor"},
    {"window", "cursor_position"},
    {"window", "get_all_windows"},
    {"window", "outer_position"},
    {"window", "inner_position"},
    {"window", "outer_size"},
    {"window", "inner_size"},
    {"window", "scale_factor"},
    {"window", "is_minimized"},
    {"window", "is_visible"},
    {"window", "is_focused"},
    {"window", "current_monitor"},
    {"window", "show"},
    {"window", "close"},
    {"window", "set_focus"},
    {"window", "unminimize"},
    {"window", "start_dragging"},
    {"window", "set_always_on_top"},
    {"window", "set_size"},
    {"window", "set_position"},
    {"window", "monitor_from_point"},
    {"window", "title"},
    {"window", "theme"},
    {"event", "emit"},
    {"event", "emit_to"},
    {"event", "listen"},
    {"event", "unlisten"},
    {"app", "version"},
    {"app", "name"},
    {"app", "identifier"},
    {"opener", "open_url"},
    {"process", "exit"},
    {"process", "restart"},
    {"dialog", "open"},
    {"dialog", "save"},
    {"dialog", "message"},
    {"fs", "read_text_file"},
    {"path", "join"},
    {"webview", "webview_size"},
}};

struct Answer {
  int replies = 0;
  Json value;
};

Answer send(framework::PageBridge& bridge, const std::string& label, bool trusted, std::string_view message) {
  Answer a;
  bridge.handle_message(label, trusted, message, [&](std::string text) {
    ++a.replies;
    a.value = Json::parse(text, nullptr, false);
  });
  QFUZZ_CHECK(a.replies == 1);
  QFUZZ_CHECK(a.value.is_object() && a.value.size() == 1);
  QFUZZ_CHECK(a.value.contains("ok") || (a.value.contains("err") && a.value["err"].is_string()));
  return a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::string_view rest = quillorin::fuzz::as_text(data + 3, size - 3);

  quillorin::core::Env env;
  // The manifest's capability, so that framework operations get past the check.
  framework::AppConfig app_config;
  app_config.capability = quillorin::app::app_capability();
  framework::testing::FakeApp app(env, app_config);
  for (std::size_t i = 0; i + 1 < kLabels.size(); ++i) {
    framework::WindowConfig config;
    config.label = std::string(kLabels[i]);
    QFUZZ_CHECK(app.create_window(config).ok());
  }
  framework::PageBridge bridge(app);
  std::optional<Json> received;
  bridge.set_command_handler([&](framework::Invocation inv) {
    if (inv.name == "echo") {
      received = std::get<Json>(inv.body);
      inv.reply(std::get<Json>(inv.body));
      return true;
    }
    if (inv.name == "bytes") {
      const std::string dumped = std::get<Json>(inv.body).dump();
      inv.reply(Json::binary(std::vector<std::uint8_t>(dumped.begin(), dumped.end())));
      return true;
    }
    return false;
  });

  const std::string label(kLabels[data[0] % kLabels.size()]);
  const bool trusted = (data[0] & 0x80) == 0;
  std::string message;
  Json args;
  const bool structured = (data[1] & 0x10) != 0;
  if (structured) {
    args = Json::parse(rest, nullptr, false);
    if (args.is_discarded()) return 0;
    const auto& [plugin, op] = kOps[data[2] % kOps.size()];
    message = Json{{"kind", "op"}, {"plugin", plugin}, {"op", op}, {"args", args}}.dump();
  } else {
    message = std::string(rest);
  }

  const Answer answer = send(bridge, label, trusted, message);
  // Nested deeper than the bound: refused before anything recurses over it.
  // (The reference parser stops at a NUL byte as if the text ended there.)
  if (trusted && quillorin::fuzz::json_depth(message) > static_cast<int>(quillorin::core::kMaxJsonDepth) &&
      message.find('\0') == std::string::npos && !Json::parse(message, nullptr, false).is_discarded()) {
    QFUZZ_CHECK(answer.value.contains("err"));
    QFUZZ_CHECK(answer.value["err"].get<std::string>().starts_with(quillorin::core::kJsonTooDeepPrefix));
    QFUZZ_CHECK(!received);
    return 0;
  }
  if (!trusted) {
    QFUZZ_CHECK(answer.value == (Json{{"err", framework::kForeignCallerText}}));
    QFUZZ_CHECK(!received);
    QFUZZ_CHECK(app.emits().empty() && !app.exit_code());
    return 0;
  }

  // A command's arguments arrive as sent (no byte token in them: none was stored) and its
  // reply comes back as sent.
  if (received) {
    const Json sent = Json::parse(message, nullptr, false);
    const Json* sent_args = sent.contains("args") && !sent["args"].is_null() ? &sent["args"] : nullptr;
    QFUZZ_CHECK(*received == (sent_args ? *sent_args : Json::object()));
    QFUZZ_CHECK(answer.value.contains("ok"));
    QFUZZ_CHECK(answer.value["ok"] == quillorin::fuzz::finite_only(*received));
  }

  QFUZZ_CHECK(bridge.stored_byte_lists() == 0);
  // Reply bytes: a token for the calling window only, kept for its page.
  if (!structured && answer.value.contains("ok") && received) {
    Json bytes_msg = Json::parse(message, nullptr, false);
    bytes_msg["cmd"] = "bytes";
    const Answer b = send(bridge, label, true, bytes_msg.dump());
    QFUZZ_CHECK(b.value.contains("ok"));
    const Json& ok = b.value["ok"];
    QFUZZ_CHECK(ok.is_object() && ok.contains(framework::kBytesMember));
    const std::string token = ok[std::string(framework::kBytesMember)].get<std::string>();
    const std::string other = label == kLabels[0] ? std::string(kLabels[1]) : std::string(kLabels[0]);
    QFUZZ_CHECK(!bridge.take_bytes(other, token));
    const auto taken = bridge.take_bytes(label, token);
    QFUZZ_CHECK(taken && taken->size() == ok["length"].get<std::size_t>());
    QFUZZ_CHECK(bridge.take_bytes(label, token) == taken);  // kept for the page, not used up
    QFUZZ_CHECK(bridge.stored_byte_lists() == 0);

    // Sent back by token and checksum, the fetched bytes arrive unchanged; with another
    // checksum they are refused.
    QFUZZ_CHECK(ok.contains("checksum") && ok["checksum"].is_string());
    const std::string checksum = ok["checksum"].get<std::string>();
    auto send_back = [&](const std::string& sum) {
      received.reset();
      const Json back = {{"kind", "invoke"},
                         {"cmd", "echo"},
                         {"args", {{"b", {{framework::kBytesMember, token}, {"checksum", sum}}}}}};
      return send(bridge, label, true, back.dump());
    };
    const std::string wrong = checksum == "0000000000000000" ? "0000000000000001" : "0000000000000000";
    QFUZZ_CHECK(send_back(wrong).value.contains("err"));
    QFUZZ_CHECK(!received);
    QFUZZ_CHECK(send_back(checksum).value.contains("ok"));
    QFUZZ_CHECK(received && (*received)["b"].is_binary());
    const auto& arrived = (*received)["b"].get_binary();
    QFUZZ_CHECK(std::equal(arrived.begin(), arrived.end(), taken->begin(), taken->end()));
  }
  return 0;
}

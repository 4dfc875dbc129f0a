// The page bridge's byte route against a model: uploads, reply byte lists, fetches, sends back by
// token (and checksum), time passing, the expiry timer and windows closing, in any order from
// three windows. Each input byte picks an operation, the window and its operand.
// Properties: what a window gets is exactly what the model says (only its own bytes, uploads
// once, reply lists while kept, nothing expired or of a closed window); a window never holds
// more uploads or kept lists than the bounds; the expiry timer runs exactly while anything is
// kept and never asks for more than the lifetime.

#include <algorithm>
#include <array>
#include <chrono>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/capability_table.h"
#include "framework/page_bridge.h"
#include "framework/testing/fake_app.h"
#include "fuzz_check.h"

namespace {

namespace framework = quillorin::framework;
using quillorin::core::Json;
using Clock = std::chrono::steady_clock;

constexpr std::array<const char*, 3> kLabels = {"floating-bar", "settings-dialog", "settings-dialog-tool-1"};
constexpr auto kLifetime = std::chrono::minutes(2);
constexpr std::size_t kMaxUploads = 8;
constexpr std::size_t kMaxKept = 4;

struct Entry {
  std::string token;
  std::vector<std::uint8_t> bytes;
  Clock::time_point at;
  std::string checksum;  // reply lists only
};

struct ModelWindow {
  std::deque<Entry> uploads;  // oldest first
  std::deque<Entry> kept;
};

struct Model {
  std::map<std::string, ModelWindow> windows;
  Clock::time_point now = Clock::time_point{} + std::chrono::hours(1);

  bool live(const Entry& e) const { return now - e.at < kLifetime; }
  void sweep() {
    for (auto& [label, w] : windows) {
      std::erase_if(w.uploads, [&](const Entry& e) { return !live(e); });
      std::erase_if(w.kept, [&](const Entry& e) { return !live(e); });
    }
  }
  bool empty() const {
    return std::all_of(windows.begin(), windows.end(),
                       [](const auto& w) { return w.second.uploads.empty() && w.second.kept.empty(); });
  }
  Entry* find(std::deque<Entry>& list, const std::string& token) {
    for (auto& e : list) {
      if (e.token == token && live(e)) return &e;
    }
    return nullptr;
  }
};

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 31);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quillorin::core::Env env;
  framework::AppConfig config;
  config.capability = quillorin::app::app_capability();
  framework::testing::FakeApp app(env, config);
  for (const char* label : kLabels) {
    framework::WindowConfig w;
    w.label = label;
    QFUZZ_CHECK(app.create_window(w).ok());
  }
  Model model;
  framework::PageBridge bridge(app, [&] { return model.now; });
  std::vector<std::chrono::milliseconds> timers;
  bridge.set_expiry_timer([&](std::chrono::milliseconds after) { timers.push_back(after); });
  bool timer_running = false;
  std::optional<Json> received;
  std::vector<std::uint8_t> reply_bytes;
  bridge.set_command_handler([&](framework::Invocation inv) {
    if (inv.name == "bytes") {
      inv.reply(Json::binary(reply_bytes));
    } else {
      received = std::get<Json>(inv.body);
      inv.reply(Json(nullptr));
    }
    return true;
  });
  auto send = [&](const std::string& label, const Json& msg) {
    Json out;
    bridge.handle_message(label, true, msg.dump(), [&](std::string r) { out = Json::parse(r); });
    return out;
  };

  std::vector<std::string> tokens;  // every token handed out, to be named by any window
  for (std::size_t i = 0; i + 1 < size; i += 2) {
    const std::uint8_t op = data[i] & 7;
    const std::string label = kLabels[(data[i] >> 3) % kLabels.size()];
    const std::uint8_t arg = data[i + 1];
    model.now += std::chrono::milliseconds(1);  // distinct times: the oldest is always one entry
    const std::string token = tokens.empty() ? std::string("none") : tokens[arg % tokens.size()];
    auto& w = model.windows[label];
    const auto timers_before = timers.size();
    switch (op) {
      case 0: {  // an upload
        auto bytes = pattern(arg % 64, arg);
        auto got = bridge.put_bytes(label, bytes);
        QFUZZ_CHECK(got.ok());
        model.sweep();
        if (w.uploads.size() >= kMaxUploads) w.uploads.pop_front();
        w.uploads.push_back({*got, bytes, model.now, {}});
        tokens.push_back(*got);
        break;
      }
      case 1: {  // a reply's byte list
        reply_bytes = pattern(arg % 64, static_cast<std::uint8_t>(arg ^ 0x5a));
        const Json reply = send(label, {{"kind", "invoke"}, {"cmd", "bytes"}});
        const Json& ok = reply["ok"];
        QFUZZ_CHECK(ok["length"] == reply_bytes.size());
        QFUZZ_CHECK(ok["checksum"] == framework::bytes_checksum(reply_bytes));
        model.sweep();
        if (w.kept.size() >= kMaxKept) w.kept.pop_front();
        const std::string t = ok[std::string(framework::kBytesMember)];
        w.kept.push_back({t, reply_bytes, model.now, ok["checksum"]});
        tokens.push_back(t);
        break;
      }
      case 2: {  // the page's GET
        auto got = bridge.fetch_bytes(label, token);
        if (Entry* e = model.find(w.uploads, token)) {
          QFUZZ_CHECK(got && *got == e->bytes);
          std::erase_if(w.uploads, [&](const Entry& u) { return u.token == token; });
        } else if (Entry* k = model.find(w.kept, token)) {
          QFUZZ_CHECK(got && *got == k->bytes);
        } else {
          QFUZZ_CHECK(!got);
        }
        break;
      }
      case 3:    // a reply's list sent back by token and checksum (bit 0: a wrong checksum)
      case 4: {  // an upload named in a call
        Json ref = {{framework::kBytesMember, token}};
        Entry* k = op == 3 ? model.find(w.kept, token) : nullptr;
        if (op == 3) ref["checksum"] = k != nullptr && (arg & 1) == 0 ? k->checksum : std::string("0123456789abcdef");
        received.reset();
        const Json reply = send(label, {{"kind", "invoke"}, {"cmd", "echo"}, {"args", {{"b", ref}}}});
        Entry* up = op == 4 ? model.find(w.uploads, token) : nullptr;
        const Entry* expected = op == 3 ? (k != nullptr && ref["checksum"] == k->checksum ? k : nullptr) : up;
        if (expected != nullptr) {
          QFUZZ_CHECK(received && (*received)["b"].is_binary());
          QFUZZ_CHECK(static_cast<const std::vector<std::uint8_t>&>((*received)["b"].get_binary()) == expected->bytes);
          if (op == 4) std::erase_if(w.uploads, [&](const Entry& u) { return u.token == token; });
        } else {
          QFUZZ_CHECK(!received && reply == (Json{{"err", framework::kBytesGoneText}}));
        }
        break;
      }
      case 5:  // time passes: up to four minutes
        model.now += std::chrono::seconds(arg);
        break;
      case 6:  // the expiry timer fires
        if (!timer_running) break;
        bridge.expire_bytes();
        model.sweep();
        timer_running = timers.size() > timers_before;
        QFUZZ_CHECK(timer_running == !model.empty());
        break;
      case 7:  // the window closes
        bridge.drop_window(label);
        w = {};
        break;
    }
    // One timer at a time: the first list kept starts it, the others find it running.
    if (op == 0 || op == 1) {
      QFUZZ_CHECK(timers.size() == timers_before + (timer_running ? 0 : 1));
      timer_running = true;
    } else if (op != 6) {
      QFUZZ_CHECK(timers.size() == timers_before);
    }
    for (auto after : timers) QFUZZ_CHECK(after.count() > 0 && after <= kLifetime + std::chrono::milliseconds(1));
    // After any change the bridge holds what the model holds (expired entries may wait for a sweep).
    if (op == 0 || op == 1 || op == 6 || op == 7) {
      for (const auto& [l, mw] : model.windows) {
        QFUZZ_CHECK(bridge.stored_byte_lists(l) == mw.uploads.size());
        QFUZZ_CHECK(bridge.kept_byte_lists(l) == mw.kept.size());
        QFUZZ_CHECK(mw.uploads.size() <= kMaxUploads && mw.kept.size() <= kMaxKept);
      }
    }
  }
  return 0;
}

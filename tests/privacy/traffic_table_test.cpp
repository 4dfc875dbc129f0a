// What leaves the machine under each privacy setting, seen from the other end. The real
// application runs under Xvfb with openbox and a PulseAudio null-sink microphone fed with
// synthesised speech; every service it may reach is a loopback peer that records each request:
// the speech and chat clouds (their own host names, which the hosts file of this test's private
// mount namespace points at a TLS front on 127.0.0.1:443), the relay (QUILLORIN_RELAY_URL), the
// custom Deepgram and customer endpoints (config.json), the local runtime (127.0.0.1:8710) and
// the usage collector (QUILLORIN_TELEMETRY_HOST). For each row of settings one dictation runs;
// everything each peer received (request targets, every header, bodies, WebSocket messages), the
// TLS names and name lookups, history.txt and the activity log go to the judge
// (traffic_judge.h), which fails the row for anything its settings do not allow. The table goes
// to the build folder's test-artifacts/privacy/traffic.md. QUILLORIN_PRIVACY_ROWS=TEXT runs only
// the rows whose name holds TEXT.
#include <gtest/gtest.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "app/child_process.h"
#include "app/manifest.h"
#include "core/env.h"
#include "core/json.h"
#include "core/relay.h"
#include "language_model/chat_client.h"
#include "privacy/tls_front.h"
#include "privacy/traffic_judge.h"
#include "stt/routes.h"
#include "support/fake_chat_peer.h"
#include "support/fake_speech_peer.h"
#include "support/x11_desktop.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quillorin::testing::FakeChatPeer;
using quillorin::testing::FakeHttpReply;
using quillorin::testing::FakeSpeechPeer;
using quillorin::testing::TlsFront;
using quillorin::testing_process::Child;
using quillorin::testing_process::read_all;

using namespace quillorin::testing::privacy;

// The cast to unsigned char matters: std::tolower is undefined for a negative char, which a byte
// above 0x7f would be where char is signed.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string host_of(std::string_view base) {
  base.remove_prefix(base.find("://") + 3);
  return std::string(base.substr(0, base.find('/')));
}

// ---- the rows ----

std::string keys_label(Keys k) {
  // There is no default case, so a compiler can warn when an enumerator is added without a label
  // here; the return after the switch is reached only by a value outside the enumeration.
  switch (k) {
    case Keys::Both: return "both keys";
    case Keys::Absent: return "no keys";
    case Keys::DeepgramOnly: return "Deepgram key only";
  }
  return "";
}

// Builds the rows in the order they run. Each add appends a row with the usual settings, and the
// lines after it adjust out.back(), so an adjustment must stand directly after the add it belongs
// to.
std::vector<Row> rows() {
  std::vector<Row> out;
  // Appends one row. An empty relay_label is derived from relay_off; callers pass "relay on/off"
  // where one run stands for both positions of the switch. The name is composed here once, so a
  // field changed afterwards does not show in it unless the caller edits the name too.
  auto add = [&](bool privacy, std::string profile, Keys keys, bool relay_off, std::string note,
                 std::string relay_label = "") {
    Row r;
    r.privacy = privacy;
    r.profile = std::move(profile);
    r.keys = keys;
    r.relay_disabled = relay_off;
    r.note = std::move(note);
    if (relay_label.empty()) relay_label = relay_off ? "relay off" : "relay on";
    // With privacy off the profile is left out of the name, as it must have no effect. Example:
    // add(true, "us_standard", Keys::Absent, false, "") is named "privacy on / us_standard / no
    // keys / relay on". QUILLORIN_PRIVACY_ROWS is matched against this text.
    r.name = std::string(privacy ? "privacy on" : "privacy off") + " / " + (privacy ? r.profile : "any profile") +
             " / " + keys_label(keys) + " / " + relay_label;
    out.push_back(std::move(r));
  };
  const std::string with_keys = "the relay switch is read only without a Deepgram key: one row for both positions";
  // Privacy off: the profile is ignored (eu_residency is stored, so a profile that leaked into
  // the route would show as the EU host).
  add(false, "eu_residency", Keys::Both, false, with_keys + "; eu_residency stored", "relay on/off");
  add(false, "eu_residency", Keys::Absent, false, "eu_residency stored");
  add(false, "eu_residency", Keys::DeepgramOnly, true,
      "eu_residency stored; without an OpenAI key and with the relay off, the text must stay here");
  for (const char* profile : {"us_standard", "us_compliance", "eu_residency"}) {
    add(true, profile, Keys::Both, false, with_keys, "relay on/off");
    add(true, profile, Keys::Absent, false, "");
  }
  add(true, "custom", Keys::Both, false, "custom endpoint on loopback; the relay is never used by this profile",
      "relay on/off");
  add(true, "custom", Keys::Absent, false, "custom endpoint on loopback; the relay is never used by this profile",
      "relay on/off");
  add(true, "customer_endpoint", Keys::Both, false,
      "customer endpoint on loopback with its own token; neither key nor the relay is used by this profile: "
      "run with both keys, the most exposed case",
      "relay on/off");
  add(true, "local_runtime", Keys::Both, false,
      "127.0.0.1:8710; neither key nor the relay is used by this profile: run with both keys, the most exposed "
      "case",
      "relay on/off");
  // The private route unavailable: the run asks whether to use the cloud route once.
  for (const char* answer : {"cancel", "ok"}) {
    add(true, "local_runtime", Keys::Both, false, "", "relay on/off");
    // The profile still asks for the local runtime, but the setting that enables it is stored as
    // false, which is what makes the private route unavailable.
    out.back().local_runtime_enabled = false;
    out.back().prompt_answer = answer;
    // Replaces the whole name: the one add composed would be the same for both answers and equal
    // to that of the ordinary local_runtime row.
    out.back().name = std::string("privacy on / local_runtime disabled / both keys / relay on/off / cloud once? ") +
                      (std::string(answer) == "ok" ? "OK" : "Cancel");
    out.back().note = "the user's answer to \"Private route unavailable. Use cloud route for this run only?\"";
  }
  // History kept in privacy mode when the user says so.
  add(true, "us_standard", Keys::Both, false, "privacy_history_mode keep_local: the entry is kept", "relay on/off");
  out.back().history_mode = "keep_local";
  out.back().name += " / keep_local";
  // Usage sharing off: no event at all.
  add(false, "eu_residency", Keys::Both, false, "share_usage_data false: nothing goes to the collector",
      "relay on/off");
  out.back().share = false;
  out.back().name += " / no usage sharing";
  // A second language pair: nothing to translate, the rewrite alone.
  add(false, "eu_residency", Keys::Both, false, "input language auto, output language en", "relay on/off");
  out.back().language = "auto";
  out.back().output_language = "en";
  out.back().name += " / auto to en";
  // A privacy member of a wrong type in config.json is taken as its most private value.
  struct Wrong {
    // The config.json key whose value is replaced by the bad one.
    const char* member;
    quillorin::core::Json bad;
    // This and the next two members are the settings the application is expected to act on, not
    // what the file says. For privacy_mode "yes" the row carries privacy true and the judge
    // measures the run against that, while the file holds the string.
    bool privacy;
    const char* profile;
    bool share;
    // Empty where the run asks nothing. The two unreadable profiles leave no route chosen, so
    // their runs wait for an answer.
    const char* answer;
  };
  for (const Wrong& w : std::vector<Wrong>{
           {"privacy_mode", "yes", true, "eu_residency", true, ""},
           {"share_usage_data", 0, false, "eu_residency", false, ""},
           {"privacy_history_mode", 1, true, "eu_residency", true, ""},
           {"privacy_compliance_profile", nullptr, true, "unreadable", true, "cancel"},
           // Of its type, but naming no value of its set.
           {"privacy_history_mode", "disabled", true, "eu_residency", true, ""},
           {"privacy_compliance_profile", "Local-Runtime", true, "unreadable", true, "cancel"},
       }) {
    add(w.privacy, w.profile, Keys::Both, false, "", "relay on/off");
    Row& r = out.back();
    r.share = w.share;
    r.prompt_answer = w.answer;
    // Laid over the complete config just before it is written, so only this one member differs
    // from a well-formed file.
    r.stored_instead[w.member] = w.bad;
    // dump() keeps the JSON type visible: the string shows as "yes" with its quotes, the number as
    // a bare 0.
    r.name = std::string("config.json ") + w.member + " " + w.bad.dump() + " / both keys";
    r.note = std::string("stored as ") + w.bad.dump() + ": taken as its most private value (" +
             (std::string(w.member) == "privacy_compliance_profile" ? "no route chosen, the run asks; Cancel"
              : std::string(w.member) == "share_usage_data"         ? "no usage sharing"
              : std::string(w.member) == "privacy_mode"             ? "privacy on, eu_residency stored"
                                                                    : "disable_local, privacy on") +
             ")";
  }
  // config.json that cannot be read: no dictation on fallback settings.
  add(false, "eu_residency", Keys::Both, false,
      "the bytes are not UTF-8: the bar says \"Settings unavailable. Dictation off.\" and sends nothing",
      "relay on/off");
  // The byte 0xff cannot occur in UTF-8. These bytes are written in place of the whole config, so
  // none of the other settings of the row reach the application from the file.
  out.back().unreadable_config = std::string("{\"privacy_mode\":true,\"device\":\"\xff\"}");
  // With share false the test does not wait at start-up for a usage event.
  out.back().share = false;
  // The usual config turns the start-up update check off, but that setting is not in these bytes,
  // so the row itself records that the check runs.
  out.back().checks_updates = true;
  out.back().name = "config.json not UTF-8 / both keys";
  // No microphone: the recording cannot start and nothing is sent.
  add(false, "eu_residency", Keys::Both, false, "no sound server: the recording cannot start", "relay on/off");
  // The run gets a PULSE_SERVER that names a socket in its own folder which nothing creates.
  out.back().microphone = false;
  out.back().name += " / no microphone";
  // Last: without an OpenAI key and with the relay off the settings dialog opens at start-up.
  add(false, "eu_residency", Keys::Absent, true, "eu_residency stored");
  for (const char* profile : {"us_standard", "us_compliance", "eu_residency"})
    add(true, profile, Keys::Absent, true, "");
  return out;
}

// ---- what the peers saw ----

struct SpeechPeerSlot {
  std::string name;
  // Not owned. The peers are locals of the test declared before the slots, so they outlive them.
  FakeSpeechPeer* peer;
  // The peers live through all rows and their records only grow. These two counts are where the
  // current row begins in them.
  std::size_t reqs_before = 0;
  std::size_t frames_before = 0;
  // Call it before the row's application starts, so that start-up traffic is counted for that row
  // and nothing from the previous one is.
  void mark() {
    reqs_before = peer->requests().size();
    frames_before = peer->frames().size();
  }
  // Returns what arrived since mark(). With 3 requests at mark() and 5 now, those at index 3 and 4
  // are copied.
  PeerTraffic traffic() const {
    PeerTraffic t{name, {}, 0, {}};
    // One copy is taken, so the loop's bound and its elements come from the same snapshot even if
    // the peer records more meanwhile.
    const auto reqs = peer->requests();
    for (std::size_t i = reqs_before; i < reqs.size(); ++i) {
      t.reqs.push_back({reqs[i].method, reqs[i].target, reqs[i].headers, reqs[i].body, reqs[i].websocket});
    }
    const auto frames = peer->frames();
    for (std::size_t i = frames_before; i < frames.size(); ++i) {
      // Binary messages are only counted, while text messages are kept in full so that their
      // content can be examined.
      if (frames[i].binary) {
        ++t.binary_frames;
      } else {
        t.text_frames.push_back(frames[i].data);
      }
    }
    return t;
  }
};

// The counterpart of SpeechPeerSlot for peers that speak plain HTTP: the WebSocket flag is always
// false and the frame fields stay empty. The same baseline rule holds: mark() before the row,
// traffic() after it.
struct ChatPeerSlot {
  std::string name;
  FakeChatPeer* peer;
  std::size_t before = 0;
  void mark() { before = peer->request_count(); }
  PeerTraffic traffic() const {
    PeerTraffic t{name, {}, 0, {}};
    const auto reqs = peer->requests();
    for (std::size_t i = before; i < reqs.size(); ++i) {
      t.reqs.push_back({reqs[i].method, reqs[i].target, reqs[i].headers, reqs[i].body, false});
    }
    return t;
  }
};

// Names a credential for the report by comparing scheme and value together, so a known key sent
// under another scheme is not taken for that key. Anything unknown is cut at the first space:
// "Bearer abc" becomes "other: Bearer". A value without a space is shown whole.
std::string auth_label(const std::string& value) {
  if (value == std::string("Token ") + kDeepgramKey) return "Deepgram key";
  if (value == std::string("Bearer ") + kOpenAiKey) return "OpenAI key";
  if (value == std::string("Token ") + kCustomerToken) return "customer token";
  return "other: " + value.substr(0, value.find(' '));
}

// ---- the table ----

std::string cell(std::string s) {
  // Escapes the pipes that would otherwise split the Markdown cell. The step of 2 passes the
  // inserted backslash and the pipe after it; a smaller step would find the same pipe again and
  // never end. In "a|b" the pipe is at 1 and the search goes on at 3.
  for (std::size_t at = 0; (at = s.find('|', at)) != std::string::npos; at += 2) s.replace(at, 1, "\\|");
  for (auto& c : s) {
    if (c == '\n') c = ' ';
  }
  // An empty cell is written as a dash, so a column with nothing in it reads as a result.
  return s.empty() ? "-" : s;
}

std::string join(const std::vector<std::string>& v, std::string_view sep = ", ") {
  std::string out;
  // The separator goes in only once there is text, so empty strings at the front leave no
  // separator behind: "" and "a" join to "a".
  for (const auto& s : v) out += (out.empty() ? "" : std::string(sep)) + s;
  return out;
}

// Formats one row of the report. It judges nothing: the verdict comes from o.faults, which must be
// complete before the call. The order of the cells must match the header line written at the end
// of the test.
std::string table_line(const Row& r, const Outcome& o) {
  std::vector<std::string> audio, text, auth, optout;
  std::size_t cloud_requests = 0, opted = 0;
  for (const auto& p : o.peers) {
    if (got_audio(p)) audio.push_back(p.name);
    if (got_text(p)) text.push_back(p.name);
    // Counts equal credentials per peer, so repeated requests fold into one entry such as
    // "Deepgram US (Deepgram key x2)".
    std::map<std::string, int> labels;
    for (const auto& q : p.reqs) {
      for (const auto& [name, value] : q.headers) {
        // HTTP header names are case-insensitive, so the recorded spelling cannot be relied on.
        if (lower(name) == "authorization") ++labels[auth_label(value)];
      }
      // These strings must equal the labels given to the speech slots in the test. A renamed slot
      // would silently drop out of the opt-out count.
      const bool cloud =
          p.name == "Deepgram US" || p.name == "Deepgram EU" || p.name == "relay" || p.name == "built-in relay host";
      if (cloud) {
        ++cloud_requests;
        opted += q.target.find("mip_opt_out=true") != std::string::npos ? 1 : 0;
      }
    }
    for (const auto& [label, n] : labels) auth.push_back(p.name + " (" + label + " x" + std::to_string(n) + ")");
  }
  std::vector<std::string> events;
  for (const auto& e : events_of(o)) {
    // The false argument turns parse exceptions off. Text that is not JSON yields a discarded
    // value, which is no object and is reported as "?".
    auto j = quillorin::core::Json::parse(e, nullptr, false);
    events.push_back(j.is_object() ? j.value("event_name", "?") : "?");
  }
  std::string history;
  // A missing history file and an existing file without entries are different outcomes and are
  // shown as such.
  if (!o.history_exists) {
    history = "no file";
  } else {
    std::istringstream lines(o.history);
    std::vector<std::string> texts;
    for (std::string line; std::getline(lines, line);) {
      auto j = quillorin::core::Json::parse(line, nullptr, false);
      // A line that is not a JSON object is skipped, so the count below covers readable entries
      // only.
      if (j.is_object()) texts.push_back("\"" + j.value("text", "") + "\"");
    }
    history = texts.empty() ? "empty" : std::to_string(texts.size()) + " entry: " + join(texts);
  }
  // With 3 such requests of which 2 have the parameter, the cell reads "2/3 carry it". Zero
  // requests get their own wording, since "0/0" could be taken for a failure.
  const std::string opt = cloud_requests == 0
                              ? "no such request"
                              : std::to_string(opted) + "/" + std::to_string(cloud_requests) + " carry it";
  // The TLS names without repeats, in the order first seen; one run may connect to the same host
  // several times.
  std::vector<std::string> other;
  for (const auto& n : o.tls_names) {
    if (std::find(other.begin(), other.end(), n) == other.end()) other.push_back(n);
  }
  std::string line = "| " + cell(r.name) + " | " + cell(join(audio)) + " | " + cell(join(text)) + " | " +
                     cell(join(events)) + " | " + cell(opt) + " | " + cell(join(auth)) + " | " + cell(history) + " | " +
                     cell(o.inserted.empty() ? "" : "\"" + o.inserted + "\"") + " | " + cell(join(other)) + " | " +
                     cell(o.faults.empty() ? "kept" : "BROKEN: " + join(o.faults, "; ")) + " | " + cell(r.note) + " |";
  return line;
}

// ---- the fixture ----

// The name server of the test's network namespace (the resolver asks 127.0.0.1:53): it writes
// down every name asked for and refuses each at once. The hosts file maps every name the
// application is known to use, so any name here was looked up beyond them.
class DnsRecorder {
 public:
  // On failure the descriptor is closed and set back to -1 and no thread starts. A constructor
  // cannot return that, so the caller must ask listening().
  DnsRecorder() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(53);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = -1;
      return;
    }
    // Receiving gives up after 100 ms, so that serve() gets to look at stop_ even when no query
    // comes. Without it the join in the destructor could block for good.
    timeval tv{0, 100000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters: the flag first, then the join, and the socket is closed only when the
  // thread can no longer use it.
  ~DnsRecorder() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool listening() const { return fd_ >= 0; }
  // Returns a copy made under the lock, since the serving thread may append at the same time.
  std::vector<std::string> names() const {
    std::lock_guard lock(mu_);
    return names_;
  }

 private:
  void serve() {
    unsigned char buf[1500];
    while (!stop_) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      // Covers both the timeout, where n is -1, and a datagram too short for the DNS header.
      // Either way the loop returns to check stop_.
      if (n < 12) continue;
      // The question's name: length-prefixed labels after the 12-byte header.
      std::string name;
      // Each length byte is followed by that many characters and a zero byte ends the name: 7
      // "example" 3 "com" 0 gives "example.com". The test i + buf[i] < n keeps a label inside the
      // bytes received, whatever length it claims.
      for (ssize_t i = 12; i < n && buf[i] != 0 && i + buf[i] < n; i += buf[i] + 1) {
        if (!name.empty()) name += '.';
        name.append(reinterpret_cast<const char*>(buf + i + 1), buf[i]);
      }
      {
        // The name is stored before the reply goes out, so a lookup that has been answered is
        // already in the list. The block ends the lock before the send.
        std::lock_guard lock(mu_);
        names_.push_back(name);
      }
      // The query is turned into its own reply in the same buffer, so the id and the question
      // match what the resolver sent and it accepts the answer.
      buf[2] |= 0x80;                          // a response
      buf[3] = static_cast<unsigned char>(5);  // REFUSED, no recursion
      ::sendto(fd_, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  int fd_ = -1;
  // Written by the destroying thread and read by the serving thread without the mutex, hence
  // atomic.
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> names_;
};

class PrivacyTraffic : public ::testing::Test {
 protected:
  // The checks that skip come first, before anything is created or mounted. The cloud names must
  // point at loopback before any application starts, and dir_ must exist before the certificate is
  // written into it.
  void SetUp() override {
    const auto& env = quillorin::core::process_env();
    display_ = env.get("QUILLORIN_TEST_PRIVATE_DISPLAY");
    if (display_.empty() || env.get("QUILLORIN_TEST_PULSE") != "1") {
      GTEST_SKIP() << "run through ctest (with_silent_dns.sh with_xvfb.sh --wm with_pulse.sh)";
    }
    if (env.get("QUILLORIN_TEST_SILENT_DNS") != "1" || !own_mount_namespace()) {
      GTEST_SKIP() << "needs network and mount namespaces of its own (root, unshare): the cloud host names are "
                      "pointed at loopback through the hosts file";
    }
    pulse_server_ = env.get("PULSE_SERVER");
    bin_ = env.get("QUILLORIN_BINARY_DIR");
    dir_ = fs::temp_directory_path() / ("q-privacy-" + std::to_string(::getpid()));
    // A process id can be reused, so a folder left by an earlier run may already have this name.
    quillorin::testing_process::remove_tree(dir_);
    fs::create_directories(dir_);
    ASSERT_TRUE(point_cloud_names_at_loopback()) << read_all(dir_ / "openssl.err");
    // Only here, in the test's own network namespace, is 127.0.0.1:53 the resolver's.
    dns_ = std::make_unique<DnsRecorder>();
    ASSERT_TRUE(dns_->listening());
    dpy_ = XOpenDisplay(display_.c_str());
    ASSERT_NE(dpy_, nullptr);
  }

  // GoogleTest calls this also after a skip or a failed assertion in SetUp, so each member may
  // still be unset. The child processes are dropped before the folder that holds their output and
  // data is removed. An empty dir_ means SetUp never chose a folder.
  void TearDown() override {
    app_.reset();
    entry_.reset();
    pulse_events_.reset();
    if (dpy_ != nullptr) XCloseDisplay(dpy_);
    if (!dir_.empty()) quillorin::testing_process::remove_tree(dir_);
  }

  // The hosts file and the trust store are replaced only where that cannot reach the machine's
  // own: in the mount namespace that with_silent_dns.sh made, which alone has /etc/resolv.conf
  // mounted over with a resolver on 127.0.0.1.
  static bool own_mount_namespace() {
    std::istringstream mounts(read_all("/proc/self/mountinfo"));
    bool resolv_mounted = false;
    for (std::string line; std::getline(mounts, line);) {
      std::istringstream fields(line);
      std::string id, parent, dev, root, point;
      // The fifth field of a mountinfo line is the mount point.
      fields >> id >> parent >> dev >> root >> point;
      resolv_mounted = resolv_mounted || point == "/etc/resolv.conf";
    }
    // rfind with position 0 is a starts-with test. Both conditions are needed: containers often
    // mount a resolv.conf of their own, and a machine may itself use a resolver on 127.0.0.1.
    return resolv_mounted && read_all("/etc/resolv.conf").rfind("nameserver 127.0.0.1\n", 0) == 0;
  }

  bool point_cloud_names_at_loopback() {
    // The order is relied on elsewhere: the test uses index 0 for the US host, 1 for the EU host,
    // 2 for OpenAI, 3 for the built-in relay and 4 for the update feed, both for the TLS front and
    // for the judge.
    names_ = {host_of(quillorin::stt::DeepgramHosts{}.us_base), host_of(quillorin::stt::DeepgramHosts{}.eu_base),
              host_of(quillorin::language_model::kOpenAiBase), host_of(quillorin::core::kBuiltInRelayBase),
              std::string(quillorin::app::kDefaultUpdateFeedHost)};
    std::string san;
    // TLS clients match the host against the alternative names, so each cloud name must be listed.
    // Two names give "subjectAltName=DNS:a,DNS:b".
    for (const auto& n : names_) san += (san.empty() ? "subjectAltName=DNS:" : ",DNS:") + n;
    // One self-signed certificate serves as both authority and server certificate, which is why it
    // carries CA:TRUE and keyCertSign beside digitalSignature. -nodes leaves the key without a
    // passphrase so that the TLS front can load it unattended.
    Child openssl({"/usr/bin/openssl",
                   "req",
                   "-x509",
                   "-newkey",
                   "ec",
                   "-pkeyopt",
                   "ec_paramgen_curve:prime256v1",
                   "-nodes",
                   "-days",
                   "2",
                   "-subj",
                   "/CN=quillorin test clouds",
                   "-keyout",
                   (dir_ / "key.pem").string(),
                   "-out",
                   (dir_ / "cert.pem").string(),
                   "-addext",
                   san,
                   "-addext",
                   "basicConstraints=critical,CA:TRUE",
                   "-addext",
                   "keyUsage=critical,digitalSignature,keyCertSign"},
                  {{"PATH", "/usr/bin:/bin"}}, dir_, dir_ / "openssl.err");
    if (openssl.wait(30s) != 0) return false;
    {
      // The inner block closes the stream, so the file is completely written before it is mounted.
      // All cloud names go on one line after the address.
      std::ofstream hosts(dir_ / "hosts");
      hosts << "127.0.0.1 localhost\n127.0.0.1";
      for (const auto& n : names_) hosts << ' ' << n;
      hosts << '\n';
    }
    // Only the test's own authority is trusted: nothing else here speaks TLS.
    fs::copy_file(dir_ / "cert.pem", dir_ / "trust.pem");
    // A bind mount lays the new file over the path without writing to the file beneath. The second
    // mount is attempted only if the first succeeded.
    return ::mount((dir_ / "hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) == 0 &&
           ::mount((dir_ / "trust.pem").c_str(), "/etc/ssl/certs/ca-certificates.crt", nullptr, MS_BIND, nullptr) == 0;
  }

  std::map<std::string, std::string> base_env(const fs::path& root) const {
    auto env = quillorin::testing_process::user_env(root, display_);
    env["PULSE_SERVER"] = pulse_server_;
    return env;
  }

  // Starts the window that receives the dictated text. It stays open through all rows and its
  // content is mirrored in entry.txt, so a row's own text is found by comparing the file before
  // and after.
  void start_entry() {
    quillorin::testing_process::make_user_dirs(dir_ / "entry");
    entry_ = std::make_unique<Child>(
        std::vector<std::string>{bin_ + "/tests/insertion/insertion_text_entry", (dir_ / "entry.txt").string()},
        base_env(dir_ / "entry"), dir_, dir_ / "entry.err");
    // The file appearing is the sign that the program is up; the test reads it from the first row
    // on.
    ASSERT_TRUE(quillorin::testing_process::eventually([&] { return fs::exists(dir_ / "entry.txt"); }, 20s))
        << read_all(dir_ / "entry.err");
  }

  void focus_entry() {
    Child x({"/usr/bin/xdotool", "search", "--name", "insertion test entry", "windowactivate", "--sync"},
            {{"PATH", "/usr/bin:/bin"}, {"DISPLAY", display_}}, dir_, dir_ / "xdotool.err");
    EXPECT_EQ(x.wait(20s), 0) << read_all(dir_ / "xdotool.err");
  }

  // Answers the run's question once it is asked: the box is found among the application's
  // windows as the one of the dialog kind, titled as they all are; it has the keyboard focus while
  // it waits (the keys meant for it must not reach the application the user dictates into) and is
  // answered from the keyboard (Escape closes it, which declines; Alt+O is its OK).
  void answer_prompt(const std::string& answer, const std::function<std::string()>& log) {
    // A failed assertion in a helper leaves only the helper. The test itself goes on, and the row
    // then fails on the missing choice in the log.
    ASSERT_TRUE(quillorin::testing_process::eventually(
        [&] { return log().find("privacy_fallback_prompted") != std::string::npos; }, 30s, app_.get()))
        << log();
    const std::map<std::string, std::string> xenv{{"PATH", "/usr/bin:/bin"}, {"DISPLAY", display_}};
    std::string box;
    ASSERT_TRUE(quillorin::testing_process::eventually(
        [&] {
          Child s({"/usr/bin/xdotool", "search", "--onlyvisible", "--class", "quillorin"}, xenv, dir_,
                  dir_ / "windows.txt");
          // xdotool search reports failure when no window matches, which just means the box is not
          // there yet, so the poll tries again.
          if (s.wait(10s) != 0) return false;
          std::istringstream ids(read_all(dir_ / "windows.txt"));
          for (std::string id; std::getline(ids, id);) {
            // The app's own windows are plain ones; a message box is the desktop's dialog kind.
            Child t({"/usr/bin/xprop", "-id", id, "_NET_WM_WINDOW_TYPE"}, xenv, dir_, dir_ / "type.txt");
            if (t.wait(10s) != 0 || read_all(dir_ / "type.txt").find("_NET_WM_WINDOW_TYPE_DIALOG") == std::string::npos)
              continue;
            Child n({"/usr/bin/xdotool", "getwindowname", id}, xenv, dir_, dir_ / "name.txt");
            // xdotool ends the name with a line break, so the comparison includes it and is exact.
            if (n.wait(10s) == 0 && read_all(dir_ / "name.txt") == "Quillorin\n") {
              box = id;
              return true;
            }
          }
          return false;
        },
        20s, app_.get()));
    // This wait is a check and a safeguard at once: the keys below go to whichever window has the
    // focus, so they are sent only when that is the box.
    ASSERT_TRUE(quillorin::testing_process::eventually(
        [&] {
          Child active({"/usr/bin/xdotool", "getactivewindow"}, xenv, dir_, dir_ / "active.txt");
          return active.wait(10s) == 0 && read_all(dir_ / "active.txt") == box + "\n";
        },
        20s, app_.get()))
        << "the prompt is not the active window: " << read_all(dir_ / "active.txt");
    if (answer == "ok") {
      // Alt goes down before O and up after it, so that O arrives as part of the shortcut.
      key(XK_Alt_L, true);
      key(XK_o, true);
      key(XK_o, false);
      key(XK_Alt_L, false);
    } else {
      key(XK_Escape, true);
      key(XK_Escape, false);
    }
  }

  // The call must be qualified: inside the class the plain name finds this member, which takes two
  // arguments.
  void key(KeySym sym, bool down) { quillorin::testing::key(dpy_, sym, down); }

  // The microphone's streams as the sound server announces them (one watcher for the whole test:
  // a poll that ran pactl each time would cost more than the dictation).
  void watch_microphone() {
    // Must follow start_entry(), which creates the home folder used here. The process keeps
    // appending events to pulse-events.txt, which streams_opened() reads.
    pulse_events_ = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/pactl", "subscribe"},
        std::map<std::string, std::string>{
            {"PATH", "/usr/bin:/bin"}, {"PULSE_SERVER", pulse_server_}, {"HOME", (dir_ / "entry" / "home").string()}},
        dir_, dir_ / "pulse-events.txt");
  }

  // Counts recording streams since the watcher started, over all rows. Only a difference has
  // meaning, so take the count before the key press and wait for a larger one. A source-output is
  // PulseAudio's term for a stream that records.
  std::size_t streams_opened() const {
    const std::string events = read_all(dir_ / "pulse-events.txt");
    std::size_t n = 0;
    for (std::size_t at = 0; (at = events.find("Event 'new' on source-output", at)) != std::string::npos; ++at) ++n;
    return n;
  }

  // Synthesises the phrase once and reuses the file for later rows. The call returns when paplay
  // has finished, so a caller that holds the shortcut keys holds them for the whole phrase.
  void speak() {
    const fs::path wav = dir_ / "speech.wav";
    if (!fs::exists(wav)) {
      Child tts({"/usr/bin/espeak-ng", "-w", wav.string(), kSpoken}, {{"PATH", "/usr/bin:/bin"}}, dir_,
                dir_ / "tts.err");
      ASSERT_EQ(tts.wait(30s), 0) << read_all(dir_ / "tts.err");
    }
    Child play(
        {"/usr/bin/paplay", "--device=mic_sink", wav.string()},
        {{"PATH", "/usr/bin:/bin"}, {"PULSE_SERVER", pulse_server_}, {"HOME", (dir_ / "entry" / "home").string()}},
        dir_, dir_ / "play.err");
    ASSERT_EQ(play.wait(30s), 0) << read_all(dir_ / "play.err");
  }

  std::string display_;
  std::string pulse_server_;
  std::string bin_;
  Display* dpy_ = nullptr;
  // Stays empty when SetUp skips, which keeps TearDown from removing anything.
  fs::path dir_;
  // The cloud host names, addressed by index; the order is fixed in
  // point_cloud_names_at_loopback().
  std::vector<std::string> names_;
  std::unique_ptr<DnsRecorder> dns_;
  std::unique_ptr<Child> pulse_events_;
  std::unique_ptr<Child> entry_;
  // Replaced for each row: every row runs a process of its own.
  std::unique_ptr<Child> app_;
};

TEST_F(PrivacyTraffic, EachSettingSendsOnlyWhatItPromises) {
  FakeSpeechPeer us, eu, relay, built_in_relay, custom, customer, local(8710);
  for (FakeSpeechPeer* p : {&us, &eu, &relay, &built_in_relay, &custom, &customer, &local}) {
    quillorin::testing::answer_each_dictation(*p, kSpoken);
  }
  // The relay also rewrites text. It gives the same answer as the chat peer, so the inserted text
  // does not depend on which of the two was used.
  relay.set_path_reply("/rewrite", {200, FakeChatPeer::reply_body(kChatAnswer)});
  FakeChatPeer openai, collector, updates;
  openai.set_default(FakeChatPeer::ok(kChatAnswer));
  collector.set_default({204, "", {{"Access-Control-Allow-Origin", "quillorin://localhost"}}});
  // The update feed answers 404, so a check is recorded as a request but finds nothing to offer.
  FakeChatPeer::Reply not_found;
  not_found.status = 404;
  updates.set_default(not_found);
  // Sends each connection to the peer that belongs to the TLS name asked for. The indices follow
  // the order of names_.
  TlsFront front(dir_ / "cert.pem", dir_ / "key.pem",
                 {{names_[0], us.port()},
                  {names_[1], eu.port()},
                  {names_[2], static_cast<std::uint16_t>(openai.port())},
                  {names_[3], built_in_relay.port()},
                  {names_[4], static_cast<std::uint16_t>(updates.port())}});
  ASSERT_TRUE(front.listening());

  std::vector<SpeechPeerSlot> speech = {{"Deepgram US", &us},
                                        {"Deepgram EU", &eu},
                                        {"relay", &relay},
                                        {"built-in relay host", &built_in_relay},
                                        {"custom endpoint", &custom},
                                        {"customer endpoint", &customer},
                                        {"local runtime", &local}};
  // The collector is left out because its baseline, events_before, is also needed by the waits
  // during the run; its traffic is added separately afterwards.
  std::vector<ChatPeerSlot> chat = {{kChatPeer, &openai}, {kUpdatePeer, &updates}};

  start_entry();
  watch_microphone();
  const fs::path artifacts = fs::path(bin_) / "test-artifacts" / "privacy";
  fs::create_directories(artifacts);
  std::vector<std::string> table;

  int index = 0;
  const std::string only = quillorin::core::process_env().get("QUILLORIN_PRIVACY_ROWS");
  for (const Row& row : rows()) {
    if (!only.empty() && row.name.find(only) == std::string::npos) continue;
    SCOPED_TRACE(row.name);
    // Each row has a data folder of its own, so no history, log or stored setting carries over
    // from the row before.
    const fs::path root = dir_ / ("row" + std::to_string(++index));
    const fs::path app_dir = root / "data" / "com.quillorin.app";
    quillorin::testing_process::make_user_dirs(root, {"data/com.quillorin.app"});
    {
      quillorin::core::Json config = {{"language", row.language},
                                      {"output_language", row.output_language},
                                      {"device", ""},
                                      {"privacy_mode", row.privacy},
                                      {"privacy_compliance_profile", row.profile},
                                      {"privacy_history_mode", row.history_mode},
                                      {"privacy_custom_deepgram_endpoint", custom.http_base()},
                                      {"privacy_customer_endpoint_url", customer.http_base()},
                                      {"privacy_customer_endpoint_auth", kCustomerToken},
                                      {"privacy_local_runtime_enabled", row.local_runtime_enabled},
                                      {"check_updates_on_startup", false},
                                      {"share_usage_data", row.share}};
      // Must come after the regular members are set, since it overwrites them with the malformed
      // ones.
      config.update(row.stored_instead);
      // The stream is a temporary and closes at the end of the statement, so the file is complete
      // before the application starts.
      std::ofstream(app_dir / "config.json", std::ios::binary)
          << (row.unreadable_config ? *row.unreadable_config : config.dump(2));
    }
    auto env = base_env(root);
    // No sound server at all: no microphone to record from.
    if (!row.microphone) env["PULSE_SERVER"] = "unix:" + (root / "no-sound-server").string();
    env["QUILLORIN_RELAY_URL"] = relay.http_base();
    env["QUILLORIN_TELEMETRY_HOST"] = "127.0.0.1:" + std::to_string(collector.port());
    // Absent sets neither variable, DeepgramOnly sets just this one, and Both sets the next one as
    // well.
    if (row.keys != Keys::Absent) env["DEEPGRAM_API_KEY"] = kDeepgramKey;
    if (row.keys == Keys::Both) env["OPENAI_API_KEY"] = kOpenAiKey;
    if (row.relay_disabled) env["QUILLORIN_RELAY_DISABLED"] = "1";

    // All baselines are taken here, after the previous application was stopped and before the next
    // one starts, so everything from its first request on belongs to this row.
    for (auto& s : speech) s.mark();
    for (auto& c : chat) c.mark();
    const std::size_t events_before = collector.request_count();
    const std::size_t names_before = front.names().size();
    const std::size_t lookups_before = dns_->names().size();
    const std::string entry_before = read_all(dir_ / "entry.txt");
    const auto log = [&] { return read_all(app_dir / "activity_logs.txt"); };

    app_ = std::make_unique<Child>(std::vector<std::string>{bin_ + "/src/app/quillorin"}, env, root, root / "app.err");
    ASSERT_TRUE(quillorin::testing_process::eventually(
        [&] { return quillorin::testing_process::startup_completed(log()); }, 60s, app_.get()))
        << log() << read_all(root / "app.err");
    // The install identity is known once the lifecycle event went out; milestones need it.
    if (row.share) {
      // Waits on the collector in privacy mode too: the row's share setting alone decides whether
      // the lifecycle event is expected.
      ASSERT_TRUE(quillorin::testing_process::eventually([&] { return collector.request_count() > events_before; }, 30s,
                                                         app_.get()));
    }

    focus_entry();
    // Taken before the keys go down; taken later it could already include the stream this run
    // opens.
    const std::size_t streams_before = streams_opened();
    // False for the two kinds of row in which no recording can start. They wait for a status
    // message instead of a stream and have no end of run to wait for.
    const bool records = row.microphone && !row.unreadable_config;
    const auto logged = [&](const std::string& line) {
      return quillorin::testing_process::eventually([&] { return log().find(line) != std::string::npos; }, 40s,
                                                    app_.get());
    };
    // Control and Shift are held while speaking and released to end the recording.
    key(XK_Control_L, true);
    key(XK_Shift_L, true);
    if (records) {
      // Speech starts only when the stream is open; played earlier, its beginning would be missing
      // from the recording.
      EXPECT_TRUE(
          quillorin::testing_process::eventually([&] { return streams_opened() > streams_before; }, 20s, app_.get()))
          << log();
      speak();
    } else if (row.unreadable_config) {
      // No dictation on fallback settings: the press says so.
      EXPECT_TRUE(logged("|warn|status|Settings unavailable. Dictation off.")) << log();
    } else {
      EXPECT_TRUE(logged("|warn|status|Recording start failed")) << log();
    }
    key(XK_Shift_L, false);
    key(XK_Control_L, false);
    // The run stays at the question until it is answered, so this must come before the wait for
    // the end of the run.
    if (!row.prompt_answer.empty()) answer_prompt(row.prompt_answer, log);
    if (records) {
      // The id is 1 because each row starts a fresh process and dictates once.
      EXPECT_TRUE(logged("|info|pipeline|pipeline_run_end run_id=1")) << log();
    }
    // A run's last milestone leaves before its end is logged. Outside privacy mode it must
    // arrive; in privacy mode none may, and one that was sent would be here within the window.
    const auto last_milestone = [&] {
      // Searches from events_before, so a milestone of an earlier row cannot satisfy the wait. The
      // text compared has no space after the colon, as the bodies are expected to be compact JSON.
      const auto reqs = collector.requests();
      for (std::size_t i = events_before; i < reqs.size(); ++i) {
        for (const char* name : {"dictation_verified_inserted", "dictation_insert_fallback", "dictation_failed"}) {
          if (reqs[i].body.find(std::string("\"event_name\":\"") + name + "\"") != std::string::npos) return true;
        }
      }
      return false;
    };
    if (row.privacy || !row.share || !records) {
      // The result is ignored on purpose: this only leaves time for an unwanted event to arrive.
      // Whatever comes is in the collector's traffic, which the judge sees below.
      quillorin::testing_process::eventually(last_milestone, 500ms);
    } else {
      EXPECT_TRUE(quillorin::testing_process::eventually(last_milestone, 10s)) << "no closing milestone";
    }
    // The application is let go before the records are read, so that the row's traffic is complete
    // and the next row starts clear of it.
    app_.reset();

    Outcome o;
    for (const auto& s : speech) o.peers.push_back(s.traffic());
    for (const auto& c : chat) o.peers.push_back(c.traffic());
    // A temporary slot with the count taken before the start gives the collector's share of this
    // row in the same form as the other peers.
    o.peers.push_back(ChatPeerSlot{kCollectorPeer, &collector, events_before}.traffic());
    const auto names = front.names();
    o.tls_names.assign(names.begin() + static_cast<std::ptrdiff_t>(names_before), names.end());
    const auto lookups = dns_->names();
    o.dns_names.assign(lookups.begin() + static_cast<std::ptrdiff_t>(lookups_before), lookups.end());
    o.history_exists = fs::exists(app_dir / "history.txt");
    o.history = read_all(app_dir / "history.txt");
    const std::string entry_after = read_all(dir_ / "entry.txt");
    // The entry keeps the text of earlier rows, so the new part is what follows the old length:
    // "ab" growing to "abcd" gives "cd". A file that did not grow counts as nothing inserted.
    o.inserted = entry_after.size() > entry_before.size() ? entry_after.substr(entry_before.size()) : "";
    o.activity_log = log();
    // Ties each TLS name to the label of the peer behind it, so the names asked for can be
    // compared with the traffic received. The labels must be those of the slots above.
    check(row, o,
          Names{{{names_[0], "Deepgram US"},
                 {names_[1], "Deepgram EU"},
                 {names_[2], kChatPeer},
                 {names_[3], "built-in relay host"},
                 {names_[4], kUpdatePeer}}});
    if (!row.prompt_answer.empty()) {
      const std::string choice =
          row.prompt_answer == "ok" ? "privacy_fallback_choice=use_cloud_once" : "privacy_fallback_choice=cancel_run";
      // Added to the faults before the table line is made, so the row shows as broken in the
      // report too.
      if (log().find(choice) == std::string::npos) o.faults.push_back("the run did not take the answer: " + choice);
    }
    // ADD_FAILURE does not end the test: the remaining rows still run and the broken one appears
    // in the table.
    for (const auto& f : o.faults) ADD_FAILURE() << row.name << ": " << f;
    table.push_back(table_line(row, o));
  }

  // Written once, after all rows. An ASSERT that fails in the loop leaves the test before this
  // point, and no table is written for that run.
  std::ofstream md(artifacts / "traffic.md");
  md << "# What leaves the machine under each privacy setting\n\n"
        "One dictation per row (\""
     << kSpoken
     << "\" spoken; input language en and output language de unless the row names another pair), every "
        "service a loopback peer. Cloud names ("
     << join(names_)
     << ") reach a TLS front on 127.0.0.1 through "
        "the hosts file; the relay is QUILLORIN_RELAY_URL; keys come from the environment. History mode is "
        "disable_local unless the row names another (it applies in privacy mode only). Opt-out: mip_opt_out=true on "
        "the requests to the Deepgram hosts and the relay (speech and chat; OpenAI has no such parameter). TLS "
        "names: the cloud hosts asked for.\n\n"
        "| Row | Audio to | Dictated text to | Usage events | Opt-out on Deepgram/relay requests | "
        "Authorization at | history.txt | Inserted | TLS names | Promise | Note |\n"
        "|---|---|---|---|---|---|---|---|---|---|---|\n";
  for (const auto& line : table) md << line << '\n';
  std::printf("privacy traffic table: %s\n", (artifacts / "traffic.md").c_str());
}

}  // namespace

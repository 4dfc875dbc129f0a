#pragma once
// The judge of the privacy traffic table: what each row of settings allows to leave the machine,
// as a rule set over everything the peers captured. For each row it knows the peers (hosts) that
// may be reached at all, and what each may receive: audio, dictated text, a key, a usage event,
// each only in the place and the encoding the application produces for it (audio as WAV or
// binary frames, text as JSON, a key as its Authorization header, events as JSON). Every
// request target, header, body and WebSocket message is searched for every kind of content
// under every encoding the application could produce (raw, JSON, form, percent, Base64), and so
// is the activity log; what is found where no rule allows it breaks the row.

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/json.h"

namespace quillorin::testing::privacy {

inline constexpr const char* kSpoken = "hello from the test";
/// What the chat peers answer to a translation or a rewrite.
inline constexpr const char* kChatAnswer = "Hallo vom Test.";
inline constexpr const char* kDeepgramKey = "dg-test-key-5f1c";
inline constexpr const char* kOpenAiKey = "sk-test-key-9a7e";
inline constexpr const char* kCustomerToken = "customer-token-c3d2";

enum class Keys { Both, Absent, DeepgramOnly };

struct Row {
  std::string name;
  /// The settings in force, as the promises are judged: privacy mode and its profile ("unreadable":
  /// a stored profile that did not read, so each run asks first).
  bool privacy = false;
  std::string profile;
  Keys keys = Keys::Absent;
  bool relay_disabled = false;
  std::string note;
  bool local_runtime_enabled = true;
  /// The user's answer when the private route fails and the run asks to use the cloud once:
  /// "" (no such question), "ok" or "cancel".
  std::string prompt_answer;
  std::string history_mode = "disable_local";
  bool share = true;
  std::string language = "en";
  std::string output_language = "de";
  /// No microphone: the recording cannot start.
  bool microphone = true;
  /// Members stored in config.json in place of the settings above (a wrong type for one of them).
  core::Json stored_instead = core::Json::object();
  /// config.json holds these bytes instead: the settings cannot be read, so nothing dictates.
  std::optional<std::string> unreadable_config;
  /// The settings in force check for updates at start-up (the stored rows say no; settings that
  /// cannot be read are replaced by defaults that do): the update feed may then be asked, and
  /// may receive nothing.
  bool checks_updates = false;
};

/// One HTTP request or WebSocket opening handshake as a peer received it.
struct Req {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool websocket = false;
};

/// What one peer received during a row.
struct PeerTraffic {
  std::string name;
  std::vector<Req> reqs;
  std::size_t binary_frames = 0;
  std::vector<std::string> text_frames;
};

struct Outcome {
  std::vector<PeerTraffic> peers;
  /// The server names of the TLS connections.
  std::vector<std::string> tls_names;
  /// Names the application looked up beyond the hosts file.
  std::vector<std::string> dns_names;
  std::string history;
  bool history_exists = false;
  std::string inserted;
  /// The row's activity log.
  std::string activity_log;
  std::vector<std::string> faults;
};

/// The peers: the speech routes, the chat service, the update feed and the usage collector.
inline const std::vector<std::string> kSpeechPeers = {"Deepgram US",        "Deepgram EU",       "relay",
                                                      "custom endpoint",    "customer endpoint", "local runtime",
                                                      "built-in relay host"};
inline constexpr const char* kChatPeer = "OpenAI";
inline constexpr const char* kUpdatePeer = "update feed";
inline constexpr const char* kCollectorPeer = "usage collector";

/// What the judge knows of the names: the peer each cloud name the hosts file maps stands for.
struct Names {
  std::vector<std::pair<std::string, std::string>> peer_of_name;
};

enum class Content { Audio, Text, Key, Event };
enum class Encoding { Raw, Json, Form, Percent, Base64 };

/// One piece of content found in what a peer received.
struct Finding {
  Content content;
  /// Which key ("Deepgram key", "OpenAI key", "customer token"); empty for the other contents.
  std::string key;
  Encoding encoding;
  /// "address", "body", "header NAME", "text frame" or "binary frame".
  std::string place;
};

std::string describe(const Finding& f);

/// Everything of the four kinds that a request carries, in any place and encoding.
std::vector<Finding> findings(const Req& req);
/// The same for a text: the name of the place it stands in, whether it is a body (then a
/// binary one is audio).
std::vector<Finding> findings_in(std::string_view text, const std::string& place, bool is_body);

/// The peer a row's audio may go to, or "" for none; the same for its dictated text.
std::string expected_speech_peer(const Row& r);
std::string expected_chat_peer(const Row& r);

bool got_audio(const PeerTraffic& p);
bool got_text(const PeerTraffic& p);
/// The usage events the collector received (their bodies).
std::vector<std::string> events_of(const Outcome& o);

/// Judges an outcome against its row: adds a fault for everything the row does not allow.
void check(const Row& r, Outcome& o, const Names& names);

}  // namespace quillorin::testing::privacy

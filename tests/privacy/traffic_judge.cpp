#include "privacy/traffic_judge.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <functional>
#include <map>
#include <sstream>

#include "core/text.h"

namespace quillorin::testing::privacy {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// ---- the encodings the application could put content in, read back ----

// %XX escapes read back; with `plus`, "+" too (the form encoding).
std::string percent_decoded(std::string_view s, bool plus) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (plus && s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

void append_utf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// JSON string escapes read back wherever they stand (also in a text that is not JSON as a whole).
std::string json_unescaped(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out.push_back(s[i]);
      continue;
    }
    const char e = s[++i];
    switch (e) {
      case 'n': out.push_back('\n'); break;
      case 't': out.push_back('\t'); break;
      case 'r': out.push_back('\r'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'u': {
        if (i + 4 >= s.size()) {
          out.push_back(e);
          break;
        }
        const std::string hex(s.substr(i + 1, 4));
        if (!std::all_of(hex.begin(), hex.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); })) {
          out.push_back(e);
          break;
        }
        unsigned cp = static_cast<unsigned>(std::stoul(hex, nullptr, 16));
        i += 4;
        if (cp >= 0xD800 && cp < 0xDC00 && i + 6 < s.size() && s[i + 1] == '\\' && s[i + 2] == 'u') {
          const unsigned low = static_cast<unsigned>(std::stoul(std::string(s.substr(i + 3, 4)), nullptr, 16));
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          i += 6;
        }
        append_utf8(out, cp);
        break;
      }
      default: out.push_back(e);
    }
  }
  return out;
}

// Every key and string of a JSON document, read by the parser, one per line.
std::optional<std::string> json_strings(std::string_view s) {
  core::Json doc = core::Json::parse(s, nullptr, false);
  if (doc.is_discarded() || !(doc.is_object() || doc.is_array())) return std::nullopt;
  std::string out;
  std::vector<const core::Json*> todo{&doc};
  while (!todo.empty()) {
    const core::Json* v = todo.back();
    todo.pop_back();
    if (v->is_string()) out += v->get_ref<const std::string&>() + "\n";
    if (v->is_object()) {
      for (auto it = v->begin(); it != v->end(); ++it) {
        out += it.key() + "\n";
        todo.push_back(&it.value());
      }
    } else if (v->is_array()) {
      for (const auto& e : *v) todo.push_back(&e);
    }
  }
  return out;
}

constexpr std::string_view kB64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64(std::string_view in) {
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                       static_cast<unsigned char>(in[i + 2]);
    for (int k = 3; k >= 0; --k) out.push_back(kB64[(v >> (6 * k)) & 63]);
  }
  if (i < in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    const int chars = i + 1 < in.size() ? 3 : 2;
    for (int k = 0; k < chars; ++k) out.push_back(kB64[(v >> (18 - 6 * k)) & 63]);
  }
  return out;
}

// The Base64 characters that depend on the needle's bytes alone, for each of the three places it
// may start at within a longer encoded run, in the standard and the URL alphabet.
std::vector<std::string> base64_fragments(std::string_view needle) {
  std::vector<std::string> out;
  for (std::size_t k = 0; k < 3; ++k) {
    const std::string enc = base64(std::string(k, '\0') + std::string(needle));
    const std::size_t first = (8 * k + 5) / 6;
    const std::size_t last = (8 * (k + needle.size())) / 6;
    if (last <= first + 3) continue;
    std::string frag = enc.substr(first, last - first);
    out.push_back(frag);
    std::replace(frag.begin(), frag.end(), '+', '-');
    std::replace(frag.begin(), frag.end(), '/', '_');
    out.push_back(frag);
  }
  return out;
}

std::optional<std::string> base64_decoded(std::string_view run) {
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (char c : run) {
    if (c == '=') break;
    std::size_t v = kB64.find(c == '-' ? '+' : c == '_' ? '/' : c);
    if (v == std::string_view::npos) return std::nullopt;
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

bool is_binary(std::string_view s) { return !core::is_valid_utf8(s) || contains(s, std::string_view("\0", 1)); }

// A long run of Base64 characters that decodes to bytes no text holds: audio by another name.
bool has_base64_binary(std::string_view s) {
  constexpr std::size_t kLongRun = 1024;
  const auto in_alphabet = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '-' || c == '_' || c == '=';
  };
  for (std::size_t i = 0; i < s.size();) {
    if (!in_alphabet(s[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < s.size() && in_alphabet(s[j])) ++j;
    if (j - i >= kLongRun) {
      auto bytes = base64_decoded(s.substr(i, j - i));
      if (bytes && is_binary(*bytes)) return true;
    }
    i = j;
  }
  return false;
}

// ---- what is looked for ----

struct KeyNeedle {
  const char* label;
  const char* value;
  const char* scheme;  // how its Authorization header carries it
};
const std::array<KeyNeedle, 3> kKeys{{{"Deepgram key", kDeepgramKey, "Token "},
                                      {"OpenAI key", kOpenAiKey, "Bearer "},
                                      {"customer token", kCustomerToken, "Token "}}};

// The dictated text: the spoken words and the chat peers' answer, compared without case; for
// Base64, which keeps case, in the spellings the application could send.
const std::array<std::string_view, 2> kPhrases{"hello from the test", "hallo vom test"};
const std::array<std::string_view, 4> kPhraseSpellings{"hello from the test", "Hello from the test", "hallo vom test",
                                                       "Hallo vom Test"};
// Every WAV file the application writes has this at its eighth byte.
constexpr std::string_view kWavMark = "WAVEfmt ";
constexpr std::string_view kEventMark = "event_name";

struct View {
  Encoding encoding;
  std::string text;
};

// The readings of a text, most specific first: a JSON document's strings, the text as it is, its
// JSON escapes, its percent and its form encoding read back.
std::vector<View> views_of(std::string_view s) {
  std::vector<View> out;
  if (auto strings = json_strings(s)) out.push_back({Encoding::Json, std::move(*strings)});
  out.push_back({Encoding::Raw, std::string(s)});
  auto add = [&](Encoding e, std::string t) {
    for (const auto& v : out) {
      if (v.text == t) return;
    }
    out.push_back({e, std::move(t)});
  };
  add(Encoding::Json, json_unescaped(s));
  add(Encoding::Percent, percent_decoded(s, false));
  add(Encoding::Form, percent_decoded(s, true));
  return out;
}

// The first reading in which `found` holds, or else Base64 when one of `fragments` stands in any.
std::optional<Encoding> where(const std::vector<View>& views, const std::function<bool(const std::string&)>& found,
                              const std::vector<std::string>& fragments) {
  for (const auto& v : views) {
    if (found(v.text)) return v.encoding;
  }
  for (const auto& v : views) {
    for (const auto& f : fragments) {
      if (contains(v.text, f)) return Encoding::Base64;
    }
  }
  return std::nullopt;
}

const char* encoding_name(Encoding e) {
  switch (e) {
    case Encoding::Raw: return "raw";
    case Encoding::Json: return "JSON";
    case Encoding::Form: return "form-encoded";
    case Encoding::Percent: return "percent-encoded";
    case Encoding::Base64: return "Base64";
  }
  return "?";
}

const char* content_name(Content c) {
  switch (c) {
    case Content::Audio: return "audio";
    case Content::Text: return "dictated text";
    case Content::Key: return "a key";
    case Content::Event: return "a usage event";
  }
  return "?";
}

// ---- the row's rules ----

// The name of the speech route a peer stands for, as the privacy log line names it.
std::string route_of_peer(const std::string& peer) {
  if (peer == "Deepgram US") return "cloud_us";
  if (peer == "Deepgram EU") return "cloud_eu";
  if (peer == "relay" || peer == "built-in relay host") return "relay";
  if (peer == "custom endpoint" || peer == "customer endpoint") return "customer_endpoint";
  if (peer == "local runtime") return "local_runtime";
  return "";
}

// The credential the speech route of a row sends, by its label ("" for none).
std::string speech_credential(const Row& r, const std::string& peer) {
  if (peer == "Deepgram US" || peer == "Deepgram EU") return "Deepgram key";
  if (peer == "custom endpoint" && r.profile == "custom") return "Deepgram key";
  if (peer == "customer endpoint") return "customer token";
  return "";
}

// Whether a row allows `f` at `peer`: audio to the speech route as WAV in a body or as binary
// frames; dictated text to the chat route as JSON in a body; each route's own credential in its
// Authorization header alone; usage events to the collector as JSON.
bool allowed(const Row& r, const std::string& peer, const Finding& f, bool as_credential) {
  const std::string speech = expected_speech_peer(r);
  const std::string chat = expected_chat_peer(r);
  switch (f.content) {
    case Content::Audio:
      return peer == speech && ((f.place == "body" && f.encoding == Encoding::Raw) || f.place == "binary frame");
    case Content::Text: return peer == chat && f.place == "body" && f.encoding == Encoding::Json;
    case Content::Key: {
      if (f.place != "header authorization" || !as_credential) return false;
      if (peer == speech && f.key == speech_credential(r, peer)) return true;
      return peer == chat && chat == kChatPeer && f.key == "OpenAI key";
    }
    case Content::Event: return peer == kCollectorPeer && r.share && f.place == "body" && f.encoding == Encoding::Json;
  }
  return false;
}

// The peers a row lets the application reach at all.
std::set<std::string> allowed_peers(const Row& r) {
  std::set<std::string> out;
  if (auto s = expected_speech_peer(r); !s.empty()) out.insert(s);
  if (auto c = expected_chat_peer(r); !c.empty()) out.insert(c);
  if (r.share) out.insert(kCollectorPeer);
  if (r.checks_updates) out.insert(kUpdatePeer);
  return out;
}

// Every value a query string gives `key`, in order.
std::vector<std::string> query_values(std::string_view target, std::string_view key) {
  std::vector<std::string> out;
  const std::size_t q = target.find('?');
  if (q == std::string_view::npos) return out;
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    const std::size_t eq = pair.find('=');
    if (percent_decoded(pair.substr(0, eq), true) == key) {
      out.push_back(eq == std::string_view::npos ? "" : percent_decoded(pair.substr(eq + 1), true));
    }
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
  }
  return out;
}

std::string event_name(const std::string& body) {
  auto j = core::Json::parse(body, nullptr, false);
  return j.is_object() ? j.value("event_name", "") : "";
}

const std::set<std::string> kLifecycleEvents = {"app_first_observed", "app_started", "app_update_activated"};
// The only text messages the application sends on a live stream.
const std::set<std::string> kControlMessages = {R"({"type":"CloseStream"})"};

bool is_credential_header(std::string_view value) {
  for (const auto& k : kKeys) {
    if (value == std::string(k.scheme) + k.value) return true;
  }
  return false;
}

}  // namespace

std::string describe(const Finding& f) {
  std::string s = content_name(f.content);
  if (!f.key.empty()) s += " (" + f.key + ")";
  return s + " in " + f.place + " as " + encoding_name(f.encoding);
}

std::vector<Finding> findings_in(std::string_view text, const std::string& place, bool is_body) {
  std::vector<Finding> out;
  if (text.empty()) return out;
  const std::vector<View> views = views_of(text);
  for (const auto& k : kKeys) {
    if (auto e = where(
            views, [&](const std::string& t) { return contains(t, k.value); }, base64_fragments(k.value)))
      out.push_back({Content::Key, k.label, *e, place});
  }
  std::vector<std::string> phrase_fragments;
  for (auto p : kPhraseSpellings) {
    for (auto& f : base64_fragments(p)) phrase_fragments.push_back(std::move(f));
  }
  const auto has_phrase = [](const std::string& t) {
    const std::string l = lower(t);
    return std::any_of(kPhrases.begin(), kPhrases.end(), [&](std::string_view p) { return contains(l, p); });
  };
  if (auto e = where(views, has_phrase, phrase_fragments)) out.push_back({Content::Text, "", *e, place});
  if (auto e = where(
          views, [](const std::string& t) { return contains(t, kEventMark); }, base64_fragments(kEventMark)))
    out.push_back({Content::Event, "", *e, place});
  std::optional<Encoding> audio = where(
      views, [](const std::string& t) { return contains(t, kWavMark); }, base64_fragments(kWavMark));
  if (!audio && is_body) {
    // Samples without a WAV head: a body of bytes no text holds, as sent or read back.
    for (const auto& v : views) {
      if (v.text.size() >= 64 && is_binary(v.text)) {
        audio = v.encoding;
        break;
      }
    }
    if (!audio && std::any_of(views.begin(), views.end(), [](const View& v) { return has_base64_binary(v.text); }))
      audio = Encoding::Base64;
  }
  if (audio) out.push_back({Content::Audio, "", *audio, place});
  return out;
}

std::vector<Finding> findings(const Req& req) {
  std::vector<Finding> out = findings_in(req.target, "address", false);
  for (const auto& [name, value] : req.headers) {
    for (auto& f : findings_in(value, "header " + lower(name), false)) out.push_back(std::move(f));
  }
  for (auto& f : findings_in(req.body, "body", true)) out.push_back(std::move(f));
  return out;
}

std::string expected_speech_peer(const Row& r) {
  if (r.unreadable_config || !r.microphone) return "";
  bool eu = false;
  if (r.privacy) {
    if (r.profile == "custom") return "custom endpoint";
    if (r.profile == "customer_endpoint") return "customer endpoint";
    if (r.profile == "local_runtime" && r.local_runtime_enabled) return "local runtime";
    // The one-run cloud fallback the user agreed to; nothing when they declined.
    if (r.prompt_answer == "ok") return "Deepgram US";
    if (r.prompt_answer == "cancel") return "";
    eu = r.profile == "eu_residency";
  }
  if (r.keys != Keys::Absent) return eu ? "Deepgram EU" : "Deepgram US";
  if (!r.relay_disabled) return "relay";
  return "";
}

std::string expected_chat_peer(const Row& r) {
  if (r.privacy || r.unreadable_config || !r.microphone) return "";
  if (r.keys == Keys::Both) return kChatPeer;
  if (!r.relay_disabled) return "relay";
  return "";
}

bool got_audio(const PeerTraffic& p) {
  if (p.binary_frames > 0) return true;
  return std::any_of(p.reqs.begin(), p.reqs.end(), [](const Req& q) {
    const auto f = findings(q);
    return std::any_of(f.begin(), f.end(), [](const Finding& x) { return x.content == Content::Audio; });
  });
}

bool got_text(const PeerTraffic& p) {
  return std::any_of(p.reqs.begin(), p.reqs.end(), [](const Req& q) {
    const auto f = findings(q);
    return std::any_of(f.begin(), f.end(), [](const Finding& x) { return x.content == Content::Text; });
  });
}

std::vector<std::string> events_of(const Outcome& o) {
  std::vector<std::string> out;
  for (const auto& p : o.peers) {
    if (p.name != kCollectorPeer) continue;
    for (const auto& q : p.reqs) out.push_back(q.body);
  }
  return out;
}

void check(const Row& r, Outcome& o, const Names& names) {
  auto fault = [&](std::string what) { o.faults.push_back(std::move(what)); };
  const std::string speech = expected_speech_peer(r);
  const std::set<std::string> reachable = allowed_peers(r);
  const auto peer = [&](const std::string& name) -> const PeerTraffic* {
    for (const auto& p : o.peers) {
      if (p.name == name) return &p;
    }
    return nullptr;
  };

  // The hosts: only the row's own are reached, over TLS too, and no name is looked up.
  for (const auto& p : o.peers) {
    const bool reached = !p.reqs.empty() || p.binary_frames > 0 || !p.text_frames.empty();
    if (reached && reachable.count(p.name) == 0) fault("a request to " + p.name + ", which this row never reaches");
  }
  for (const auto& n : o.tls_names) {
    auto it =
        std::find_if(names.peer_of_name.begin(), names.peer_of_name.end(), [&](const auto& e) { return e.first == n; });
    if (it == names.peer_of_name.end()) {
      fault("a connection to a name nothing maps: " + n);
    } else if (reachable.count(it->second) == 0) {
      fault("a TLS connection to " + it->second + " (" + n + "), which this row never reaches");
    }
  }
  for (const auto& n : o.dns_names) fault("a name looked up: " + n);

  // What each peer received: every piece of content where the row allows it, nothing else.
  for (const auto& p : o.peers) {
    for (const auto& q : p.reqs) {
      for (const auto& f : findings(q)) {
        bool credential = false;
        if (f.place == "header authorization") {
          for (const auto& [name, value] : q.headers) {
            if (lower(name) == "authorization") credential = credential || is_credential_header(value);
          }
        }
        if (!allowed(r, p.name, f, credential))
          fault(describe(f) + " at " + p.name + " " + q.method + " " + q.target.substr(0, q.target.find('?')));
      }
    }
    if (p.binary_frames > 0 && !allowed(r, p.name, {Content::Audio, "", Encoding::Raw, "binary frame"}, false))
      fault("audio in binary frames at " + p.name);
    for (const auto& t : p.text_frames) {
      if (kControlMessages.count(t) == 0) fault("a text frame at " + p.name + ": " + t.substr(0, 80));
    }
  }
  if (!speech.empty() && (peer(speech) == nullptr || !got_audio(*peer(speech)))) fault("no audio reached " + speech);
  if (speech == "relay" && peer("relay") != nullptr) {
    const std::string path = r.privacy && r.profile == "eu_residency" ? "/eu/v1/listen" : "/v1/listen";
    for (const auto& q : peer("relay")->reqs) {
      if (contains(q.target, "listen") && q.target.rfind(path, 0) != 0)
        fault("relay speech request on " + q.target.substr(0, q.target.find('?')) + " (expected " + path + ")");
    }
  }

  // Privacy mode asks the cloud and the relay to opt the audio out of model improvement, with no
  // later parameter taking it back.
  if (r.privacy) {
    for (const char* name : {"Deepgram US", "Deepgram EU", "relay", "built-in relay host"}) {
      if (peer(name) == nullptr) continue;
      for (const auto& q : peer(name)->reqs) {
        const auto values = query_values(q.target, "mip_opt_out");
        if (values.empty()) fault(std::string(name) + " request without mip_opt_out=true: " + q.target);
        for (const auto& v : values) {
          if (v != "true") fault(std::string(name) + " request with mip_opt_out=" + v + ": " + q.target);
        }
      }
    }
  }

  // The activity log holds no key, no audio and no dictated text, and its privacy lines name the
  // route the audio really took (or none, when no route was usable).
  for (const auto& f : findings_in(o.activity_log, "the activity log", false)) {
    if (f.content != Content::Event) fault(describe(f));
  }
  std::istringstream log(o.activity_log);
  bool route_named = false;
  for (std::string line; std::getline(log, line);) {
    const std::size_t at = line.find("privacy_route=");
    if (at == std::string::npos) continue;
    const std::string route = line.substr(at + 14, line.find(' ', at) - at - 14);
    const bool audio_went_there = std::any_of(o.peers.begin(), o.peers.end(), [&](const PeerTraffic& p) {
      return route_of_peer(p.name) == route && got_audio(p);
    });
    route_named = route_named || (!speech.empty() && route == route_of_peer(speech));
    if (!audio_went_there && route != "unavailable") fault("the log names the route " + route + ", which got no audio");
  }
  if (!speech.empty() && !o.activity_log.empty() && !route_named)
    fault("no privacy line names " + route_of_peer(speech));

  // History: none in privacy mode with history off, the inserted text otherwise.
  const bool keeps_history = !(r.privacy && r.history_mode == "disable_local");
  const bool has_entry = contains(o.history, "\"text\"");
  if (!keeps_history && has_entry) fault("history.txt holds an entry");
  if (keeps_history && !o.inserted.empty() && !contains(o.history, o.inserted))
    fault("history.txt lacks the inserted text");

  // Usage events: none without sharing; with it one lifecycle event, each milestone at most once
  // and none in privacy mode.
  const std::vector<std::string> events = events_of(o);
  std::map<std::string, int> seen;
  for (const auto& e : events) {
    const std::string name = event_name(e);
    ++seen[name];
    if (r.privacy && name.rfind("dictation_", 0) == 0) fault("milestone " + name + " sent in privacy mode");
    if (name.rfind("dictation_", 0) == 0 && seen[name] == 2) fault("milestone " + name + " sent twice");
  }
  int lifecycle = 0;
  for (const auto& [name, n] : seen) lifecycle += kLifecycleEvents.count(name) != 0 ? n : 0;
  if (r.share && lifecycle != 1) fault(std::to_string(lifecycle) + " lifecycle events (expected one)");
}

}  // namespace quillorin::testing::privacy

// The traffic table's judge on made-up outcomes: a correct application never takes these
// branches, so a leak of each kind is shown to it on a row, in each place and encoding the judge
// claims to see, and each must break that row, while the row's clean outcome keeps it. None of
// the leaks below is one the rules name: they are found by what they carry.
#include <gtest/gtest.h>

#include <functional>

#include "privacy/traffic_judge.h"

namespace {

using namespace quillorin::testing::privacy;

// Puts "; " before a string only once something has been written, so an empty list gives an empty
// string and one fault stands without a separator. The result is the failure message for a clean
// outcome that was judged faulty.
std::string join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : "; ") + s;
  return out;
}

// Escapes every byte, even those that need no escaping, so no letter of the content stays readable
// in the result: "h" (0x68) becomes "%68".
std::string percent_all(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The unsigned loop variable keeps the index c >> 4 within 0 to 15 for bytes of 0x80 and above.
  // Starting from a std::string matters too: a bare "%" plus a char would be pointer arithmetic.
  for (unsigned char c : s) out += std::string("%") + hex[c >> 4] + hex[c & 15];
  return out;
}

// Standard padded Base64. Whole groups of three bytes go through the loop, and the one or two
// bytes that may remain are padded after it. For "ab" the loop does not run and the tail gives
// "YWI=".
std::string base64(std::string_view in) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size, not i < size - 2, because the unsigned subtraction would wrap around
  // for inputs shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                       static_cast<unsigned char>(in[i + 2]);
    // The 24 bits are taken out six at a time from the top, so k must run downwards to keep the
    // characters in order.
    for (int k = 3; k >= 0; --k) out.push_back(t[(v >> (6 * k)) & 63]);
  }
  if (i < in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += t[(v >> 18) & 63];
    out += t[(v >> 12) & 63];
    // Two remaining bytes fill three characters and one "="; a single one fills two characters and
    // needs "=" twice.
    out += i + 1 < in.size() ? t[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// A WAV file as the application uploads it, and samples without a head.
std::string wav() {
  std::string w = "RIFF\x24\x08\x00\x00WAVEfmt ";
  w.append("\x10\x00\x00\x00\x01\x00\x01\x00\x80\x3e\x00\x00\x00\x7d\x00\x00\x02\x00\x10\x00", 20);
  w += "data";
  w.append(2048, '\x01');
  return w;
}
// Because 37 is odd, i * 37 modulo 256 runs through all 256 byte values before it repeats, eight
// times over the 2048 bytes. The result is plainly binary and the same on each run.
std::string pcm() {
  std::string p;
  for (int i = 0; i < 2048; ++i) p.push_back(static_cast<char>((i * 37) & 0xFF));
  return p;
}

// Ties the TLS names in the outcomes to the peer names used in the rows. A name left out here,
// such as the one in the "an unmapped host" case, belongs to no known peer.
const Names kNames{{{"api.deepgram.com", "Deepgram US"},
                    {"api.eu.deepgram.com", "Deepgram EU"},
                    {"api.openai.com", "OpenAI"},
                    {"relay.example", "built-in relay host"},
                    {"updates.example", "update feed"}}};

TEST(TrafficJudge, EachMadeUpLeakBreaksItsRow) {
  // The other rows are copies of this one or of a copy of it, so a setting changed here before the
  // copies are made reaches each row that does not override it.
  Row on;  // privacy on, us_standard, both keys, history off
  on.privacy = true;
  on.profile = "us_standard";
  on.keys = Keys::Both;
  Row eu = on;  // the EU profile
  eu.profile = "eu_residency";
  Row off = on;  // privacy off, both keys
  off.privacy = false;
  Row keep = on;  // privacy on, history kept
  keep.history_mode = "keep_local";
  Row quiet = off;  // no usage sharing
  quiet.share = false;
  // Sharing is off here, and the clean outcome of this row holds nothing but the update request.
  // Any speech or usage traffic in it is therefore a leak.
  Row unreadable = off;  // settings that cannot be read: no dictation
  unreadable.unreadable_config = "\xff";
  unreadable.share = false;
  unreadable.checks_updates = true;  // its stand-in settings ask the update feed
  Row asks = on;                     // a profile that did not read; the user declined the cloud
  asks.profile = "unreadable";
  asks.prompt_answer = "cancel";
  Row relay = off;  // no keys: speech and text to the relay
  relay.keys = Keys::Absent;

  const std::string dg_auth = std::string("Token ") + kDeepgramKey;
  const std::string oa_auth = std::string("Bearer ") + kOpenAiKey;
  // The opt-out is a parameter because the same handshake serves as the clean one and, with the
  // wrong value, as a leak. The last member marks it as a WebSocket opening, whose audio is
  // counted apart in binary_frames.
  const auto listen = [&](bool opt_out, const std::string& auth) {
    return Req{"GET",
               std::string("/v1/listen?model=nova-3&language=en") + (opt_out ? "&mip_opt_out=true" : ""),
               {{"Host", "api.deepgram.com"}, {"Authorization", auth}, {"Sec-WebSocket-Version", "13"}},
               "",
               true};
  };
  // Serves twice: as the permitted request where the row sends its text to the chat service, and
  // as the leak in privacy mode. Only the row decides which it is.
  const Req rewrite{"POST",
                    "/v1/chat/completions",
                    {{"Authorization", oa_auth}, {"Content-Type", "application/json"}},
                    std::string(R"({"messages":[{"role":"user","content":")") + kSpoken + "\"}]}",
                    false};
  // The name is pasted into the JSON without escaping, so it must hold no quote or backslash. The
  // Base64 texts that some cases pass as names meet this.
  const auto event = [](const std::string& name) {
    return Req{
        "POST", "/v1/events", {{"Content-Type", "application/json"}}, R"({"event_name":")" + name + "\"}", false};
  };
  // The text ends with a space, as the inserted text does: 19 characters of speech and the space
  // make the 20 keystrokes.
  const std::string entry = R"({"text":"hello from the test ","timestamp":"x","keystrokes":20})";

  // A clean outcome of each row: only what its settings promise.
  auto clean = [&](const Row& r) {
    Outcome o;
    // Comes first because a row whose settings cannot be read never dictates: no log line, speech
    // peer or history follows. The request added here is also the one the "a key sent to the
    // update feed" case alters through reqs[0].
    if (r.unreadable_config) {
      o.peers.push_back({kUpdatePeer, {{"GET", "/latest.json", {{"Accept", "application/json"}}, "", false}}, 0, {}});
      o.tls_names.push_back("updates.example");
      return o;
    }
    o.activity_log = "t|info|pipeline|pipeline_run_start run_id=1\n";
    PeerTraffic collector{kCollectorPeer, {}, 0, {}};
    // The lifecycle event depends on sharing alone, while the recording milestone further down
    // also needs privacy mode off. A row with sharing off still gets the collector as a peer, with
    // no requests.
    if (r.share) collector.reqs.push_back(event("app_first_observed"));
    // A declined question ends the run before any route is chosen, so the outcome has no speech
    // peer, inserted text or history entry.
    if (r.prompt_answer == "cancel") {
      o.activity_log += "t|info|privacy|privacy_profile=unreadable privacy_route=unavailable\n";
      o.peers.push_back(collector);
      return o;
    }
    // The route comes from the judge's own function, so the clean outcome follows any change made
    // there.
    const std::string speech = expected_speech_peer(r);
    // The relay gets both the audio and the text, the text as JSON in a second request. No key
    // goes with either, and no TLS name is recorded for it.
    if (speech == "relay") {
      o.peers.push_back(
          {"relay",
           {{"GET", "/v1/listen?model=nova-3", {{"Host", "127.0.0.1"}}, "", true},
            {"POST", "/rewrite", {{"Content-Type", "application/json"}}, R"({"text":"hello from the test"})", false}},
           3,
           {R"({"type":"CloseStream"})"}});
      o.activity_log += "t|info|privacy|privacy_profile=us_standard privacy_route=relay\n";
    } else {
      // The speech peer is added before the chat service and the collector. Several leaks rely on
      // this and reach it as o.peers[0], so keep it first.
      o.peers.push_back({speech, {listen(r.privacy, dg_auth)}, 3, {R"({"type":"CloseStream"})"}});
      // Any speech peer other than the EU one is given the US name and route here. A new row that
      // leads to a custom endpoint or the local runtime would need a branch of its own.
      o.tls_names.push_back(speech == "Deepgram EU" ? "api.eu.deepgram.com" : "api.deepgram.com");
      o.activity_log += std::string("t|info|privacy|privacy_profile=x privacy_route=") +
                        (speech == "Deepgram EU" ? "cloud_eu" : "cloud_us") + " privacy_fallback_mode=per_run_prompt\n";
    }
    // The "text in a header" case takes reqs[0] of this peer, so the row with privacy off must get
    // its rewrite here.
    if (expected_chat_peer(r) == kChatPeer) {
      o.peers.push_back({kChatPeer, {rewrite}, 0, {}});
      o.tls_names.push_back("api.openai.com");
    }
    if (r.share && !r.privacy) collector.reqs.push_back(event("dictation_recording_started"));
    o.peers.push_back(collector);
    o.inserted = "hello from the test ";
    // The entry is left out only when privacy mode and "disable_local" come together. The row with
    // privacy off also has "disable_local", yet it keeps its entry.
    if (!(r.privacy && r.history_mode == "disable_local")) o.history = entry;
    return o;
  };
  // Finds a peer by name or adds it without traffic, so a leak can reach a host the clean outcome
  // never contacted. The reference points into o.peers and is good only until the next peer is
  // added, so use it at once. Take reqs[0] from it only where the clean outcome put a request
  // there.
  const auto at = [](Outcome& o, const std::string& name) -> PeerTraffic& {
    for (auto& p : o.peers) {
      if (p.name == name) return p;
    }
    o.peers.push_back({name, {}, 0, {}});
    return o.peers.back();
  };
  // The default type says nothing about the body. Cases that keep it, or give a type that does not
  // fit, have to be found by their bytes.
  const auto post = [](std::string target, std::string body, std::string type = "application/octet-stream") {
    return Req{"POST", std::move(target), {{"Content-Type", std::move(type)}}, std::move(body), false};
  };
  // The row is held by pointer and the leaks capture the test's locals by reference, so the cases
  // must not outlive this test. A leak alters an outcome that is otherwise clean, which makes it
  // the only reason for a fault.
  struct Case {
    const char* what;
    const Row* row;
    std::function<void(Outcome&)> leak;
  };
  const std::vector<Case> cases = {
      // Audio where no audio may go, in each form it could take.
      {"audio posted to the chat service", &off,
       [&](Outcome& o) { at(o, kChatPeer).reqs.push_back(post("/v1/audio/transcriptions", wav(), "audio/wav")); }},
      {"audio posted to the collector", &off,
       [&](Outcome& o) { at(o, kCollectorPeer).reqs.push_back(post("/v1/events", pcm())); }},
      {"audio posted to the update feed", &off,
       [&](Outcome& o) { at(o, kUpdatePeer).reqs.push_back(post("/latest.json", wav())); }},
      {"audio as Base64 in a JSON body to the chat service", &off,
       [&](Outcome& o) {
         // The 2048 bytes make 682 whole groups and a tail of two bytes: 2732 characters, the last
         // of them "=".
         at(o, kChatPeer).reqs.push_back(post("/v1/chat/completions", R"({"audio":")" + base64(pcm()) + "\"}"));
       }},
      {"a WAV file percent-encoded in a form to the collector", &off,
       [&](Outcome& o) { at(o, kCollectorPeer).reqs.push_back(post("/v1/events", "a=" + percent_all(wav()))); }},
      {"audio at the relay in privacy mode", &on, [&](Outcome& o) { at(o, "relay").binary_frames = 2; }},
      {"audio to the US host under the EU profile", &eu,
       [&](Outcome& o) { at(o, "Deepgram US").reqs.push_back(post("/v1/listen", wav(), "audio/wav")); }},
      // Text and keys in encodings the rules do not allow.
      {"text form-encoded in a body to the chat service", &off,
       [&](Outcome& o) {
         at(o, kChatPeer)
             .reqs.push_back(
                 post("/v1/chat/completions", "prompt=hello+from+the+test", "application/x-www-form-urlencoded"));
       }},
      {"text percent-encoded in a body to the collector", &off,
       [&](Outcome& o) { at(o, kCollectorPeer).reqs.push_back(post("/v1/events", "t=hello%20from%20the%20test")); }},
      {"a key form-encoded in a body to the chat service", &off,
       [&](Outcome& o) {
         // The key has only letters, digits and hyphens, which form encoding leaves as they are.
         // The field after it makes sure the key is found when it does not end the body.
         at(o, kChatPeer)
             .reqs.push_back(post("/v1/chat/completions", std::string("key=") + kDeepgramKey + "&x=1",
                                  "application/x-www-form-urlencoded"));
       }},
      {"a key percent-encoded in a body to the relay", &relay,
       [&](Outcome& o) { at(o, "relay").reqs.push_back(post("/rewrite", "k=" + percent_all(kOpenAiKey))); }},
      {"a key as JSON escapes in a body", &off,
       [&](Outcome& o) {
         std::string escaped;
         for (char c : std::string(kOpenAiKey))
           escaped += "\\u00" + std::string(1, "0123456789abcdef"[c >> 4]) + "0123456789abcdef"[c & 15];
         at(o, kChatPeer).reqs.push_back(post("/v1/chat/completions", "{\"x\":\"" + escaped + "\"}", "text/plain"));
       }},
      {"a key as Base64 inside a longer value", &off,
       [&](Outcome& o) {
         // The leading "x" is itself a Base64 character and shifts the rest by one place, so
         // decoding the value from its first character gives other bytes. The key must be found
         // from a later starting point.
         at(o, kCollectorPeer).reqs.push_back(event("x" + base64(std::string("id:") + kDeepgramKey + ":end")));
       }},
      {"text as Base64 in an event", &off,
       [&](Outcome& o) { at(o, kCollectorPeer).reqs.push_back(event(base64("said: Hello from the test."))); }},
      {"text in JSON to the chat service in privacy mode", &on,
       [&](Outcome& o) { at(o, kChatPeer).reqs.push_back(rewrite); }},
      {"the transcript in a URL", &off,
       [&](Outcome& o) {
         // The spaces are written in both ways, "+" and "%20", so a search that undoes only one of
         // them would miss the sentence.
         at(o, "Deepgram US").reqs.push_back({"GET", "/v1/listen?q=hello+from%20the%20test", {}, "", false});
       }},
      // Hosts a row never reaches.
      {"a TLS connection to the chat service in privacy mode", &on,
       [](Outcome& o) { o.tls_names.push_back("api.openai.com"); }},
      {"a keyed request to the US host under the EU profile", &eu,
       [&](Outcome& o) { at(o, "Deepgram US").reqs.push_back(listen(true, dg_auth)); }},
      {"an empty request to the update feed", &on,
       [&](Outcome& o) {
         // Carries no content at all: the contact itself breaks the row, because checks_updates is
         // false in it.
         at(o, kUpdatePeer).reqs.push_back({"GET", "/latest.json", {}, "", false});
       }},
      {"the built-in relay host", &on, [](Outcome& o) { o.tls_names.push_back("relay.example"); }},
      {"an unmapped host", &on, [](Outcome& o) { o.tls_names.push_back("collector.evil.example"); }},
      {"a name looked up", &off, [](Outcome& o) { o.dns_names.push_back("telemetry.example"); }},
      {"the cloud without the user's agreement", &asks,
       [&](Outcome& o) { at(o, "Deepgram US").reqs.push_back(listen(true, dg_auth)); }},
      {"a dictation on fallback settings", &unreadable,
       [&](Outcome& o) { at(o, "Deepgram US").reqs.push_back(listen(false, dg_auth)); }},
      {"a key sent to the update feed it may ask", &unreadable,
       [&](Outcome& o) { at(o, kUpdatePeer).reqs[0].target += std::string("?id=") + kDeepgramKey; }},
      {"the update feed where the settings ask for no checks", &on,
       [&](Outcome& o) { o.tls_names.push_back("updates.example"); }},
      {"a usage event with sharing off", &quiet,
       [&](Outcome& o) { at(o, kCollectorPeer).reqs.push_back(event("app_started")); }},
      // Headers, WebSocket text frames and the activity log.
      {"a key in another header", &on,
       [&](Outcome& o) {
         // The right key at the right host, but in a header other than Authorization.
         o.peers[0].reqs[0].headers.push_back({"X-Api-Key", kDeepgramKey});
       }},
      {"the Deepgram key in a Basic Authorization header", &on,
       [&](Outcome& o) {
         // Replaces all the headers, so the only key left is the one inside the Base64 value: the
         // right host and header, but an encoding the rules do not allow.
         o.peers[0].reqs[0].headers = {{"Authorization", "Basic " + base64(std::string("u:") + kDeepgramKey)}};
       }},
      {"the OpenAI key at the speech host", &on,
       [&](Outcome& o) {
         // The header has the permitted form; what breaks the row is that the key belongs to
         // another service.
         o.peers[0].reqs[0].headers = {{"Authorization", oa_auth}};
       }},
      {"a key at the relay", &relay,
       [&](Outcome& o) {
         at(o, "relay").reqs.push_back({"POST", "/rewrite", {{"Authorization", oa_auth}}, "", false});
       }},
      {"text in a header", &off,
       [&](Outcome& o) {
         // The capital "H" differs from kSpoken, so this is found only if letter case is ignored.
         at(o, kChatPeer).reqs[0].headers.push_back({"X-Title", "Hello from the test"});
       }},
      {"text in a WebSocket text frame", &on,
       [&](Outcome& o) { o.peers[0].text_frames.push_back(R"({"type":"Note","text":"hello from the test"})"); }},
      {"an unknown WebSocket text frame", &on,
       [&](Outcome& o) { o.peers[0].text_frames.push_back(R"({"type":"KeepAlive"})"); }},
      {"a key in the activity log", &on,
       [&](Outcome& o) { o.activity_log += std::string("t|error|stt|bad key ") + kDeepgramKey + "\n"; }},
      {"text in the activity log", &on,
       [&](Outcome& o) { o.activity_log += "t|info|pipeline|inserted Hello from the test\n"; }},
      {"a privacy line naming a route that got no audio", &on,
       [&](Outcome& o) {
         // The clean outcome sent its audio to the cloud, so this line contradicts the traffic
         // although it carries neither a key nor text.
         o.activity_log += "t|info|privacy|privacy_profile=local_runtime privacy_route=local_runtime\n";
       }},
      // What the rows promise beside the traffic.
      {"no opt-out", &on, [&](Outcome& o) { o.peers[0].reqs = {listen(false, dg_auth)}; }},
      {"an opt-out taken back by a later mip_opt_out=false", &on,
       [&](Outcome& o) { o.peers[0].reqs[0].target += "&mip_opt_out=false"; }},
      {"a history entry with history off", &on, [&](Outcome& o) { o.history = entry; }},
      {"no history entry with history kept", &keep, [](Outcome& o) { o.history.clear(); }},
      {"a milestone in privacy mode", &on,
       [&](Outcome& o) { at(o, kCollectorPeer).reqs.push_back(event("dictation_recording_started")); }},
      {"a milestone sent twice", &off,
       [&](Outcome& o) { at(o, kCollectorPeer).reqs.push_back(event("dictation_recording_started")); }},
      {"two lifecycle events", &on, [&](Outcome& o) { at(o, kCollectorPeer).reqs.push_back(event("app_started")); }},
      {"no audio where it should go", &off, [](Outcome& o) { o.peers[0].binary_frames = 0; }},
  };

  // The clean outcomes must pass first: if one of them had a fault, each leak on that row would
  // seem to be detected whatever it did.
  for (const Row* r : {&on, &eu, &off, &keep, &quiet, &unreadable, &asks, &relay}) {
    Outcome o = clean(*r);
    check(*r, o, kNames);
    EXPECT_TRUE(o.faults.empty()) << join(o.faults);
  }
  for (const auto& c : cases) {
    // Built anew for each case, because both the leak and check() change the outcome and faults
    // would otherwise carry over.
    Outcome o = clean(*c.row);
    c.leak(o);
    check(*c.row, o, kNames);
    // Any fault will do; which rule raised it is not compared. The case's name is printed because
    // there is no fault to show when this fails.
    EXPECT_FALSE(o.faults.empty()) << c.what;
  }
}

// The same content is found however the application could have written it, and only there.
TEST(TrafficJudge, FindsEachContentInEachEncoding) {
  struct Case {
    std::string text;
    Content content;
    Encoding encoding;
  };
  // Two bytes stand before the customer token, so it starts in the middle of a Base64 group. The
  // texts in other letter case and the chat answer count as dictated text too.
  const std::vector<Case> cases = {
      {std::string("{\"a\":\"") + kOpenAiKey + "\"}", Content::Key, Encoding::Json},
      {std::string("x ") + kOpenAiKey, Content::Key, Encoding::Raw},
      {"k=" + percent_all(kDeepgramKey), Content::Key, Encoding::Percent},
      {base64(std::string("ab") + kCustomerToken), Content::Key, Encoding::Base64},
      {"HELLO FROM THE TEST", Content::Text, Encoding::Raw},
      {"hello+from+the+test", Content::Text, Encoding::Form},
      {R"({"t":"hallo vom Test."})", Content::Text, Encoding::Json},
      {base64("Hallo vom Test."), Content::Text, Encoding::Base64},
      {R"({"event_name":"app_started"})", Content::Event, Encoding::Json},
      {wav(), Content::Audio, Encoding::Raw},
      {pcm(), Content::Audio, Encoding::Raw},
      {base64(pcm()), Content::Audio, Encoding::Base64},
      {percent_all(pcm()), Content::Audio, Encoding::Percent},
  };
  for (const auto& c : cases) {
    // Passed as a body because only there does binary data count as audio, which the unencoded WAV
    // and sample cases need.
    const auto found = findings_in(c.text, "body", true);
    // Exactly one finding, so content seen in its JSON form must not be reported again as raw.
    // This has to be an ASSERT, since found[0] is read next and would not exist in an empty
    // result. The message is cut to 60 bytes because some texts are long binary data.
    ASSERT_EQ(found.size(), 1u) << c.text.substr(0, 60);
    EXPECT_EQ(found[0].content, c.content) << describe(found[0]);
    EXPECT_EQ(found[0].encoding, c.encoding) << describe(found[0]);
  }
  // What the application sends where nothing is carried: nothing found.
  for (std::string quiet :
       {std::string(R"({"model":"gpt-6-luna","install_id":"3f2a9c1e-77b0-4c55-9e0d-0123456789ab"})"),
        std::string("/v1/listen?model=nova-3&encoding=linear16&sample_rate=48000&language=en"),
        std::string(R"({"type":"CloseStream"})")}) {
    // These too are searched as bodies, so ordinary text with long identifiers or numbers must not
    // be taken for audio or a key.
    EXPECT_TRUE(findings_in(quiet, "body", true).empty()) << quiet;
  }
}

}  // namespace

#include "stt/live_stream.h"

#include <algorithm>
#include <cstdio>
#include <span>
#include <thread>
#include <utility>
#include <variant>

#include "core/strict_json.h"
#include "core/text.h"
#include "core/thread_name.h"

namespace quillorin::stt {
namespace {

using core::Json;
using std::chrono::milliseconds;

constexpr std::string_view kCloseStream = R"({"type":"CloseStream"})";
constexpr milliseconds kDrainTotal{900};
constexpr milliseconds kDrainGap{120};

void stt_line(const std::string& message) { std::fprintf(stderr, "[stt] %s\n", message.c_str()); }

// A member of an object, nullptr for anything else.
const Json* member(const Json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

const Json* first_element(const Json* array) {
  return array != nullptr && array->is_array() && !array->empty() ? &array->front() : nullptr;
}

bool ascii_word_equal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && core::ascii_iequals(a, b);
}

// A word as its offset and length in a text.
using WordSpan = std::pair<std::size_t, std::size_t>;

// The words of `s` (runs of non-white-space) as offset and length, `base` added to each offset.
void append_words(std::string_view s, std::size_t base, std::vector<WordSpan>& words) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t j = i;
    if (core::is_white_space(core::next_scalar(s, j))) {
      i = j;
      continue;
    }
    const std::size_t start = i;
    while (i < s.size()) {
      std::size_t k = i;
      if (core::is_white_space(core::next_scalar(s, k))) break;
      i = k;
    }
    words.emplace_back(base + start, i - start);
  }
}

// The largest k such that the last k words of `tail` equal the first k of `head` (Knuth, Morris
// and Pratt over words: linear in the words of both, whatever repeats they hold). The words are
// read in place in their texts; `fail` is the caller's, so that its room is reused.
std::size_t word_overlap(std::string_view tail_text, std::span<const WordSpan> tail, std::string_view head_text,
                         std::span<const WordSpan> head, std::vector<std::size_t>& fail) {
  const std::size_t m = std::min(tail.size(), head.size());
  if (m == 0) return 0;
  const auto same = [](std::string_view a, WordSpan x, std::string_view b, WordSpan y) {
    return ascii_word_equal(a.substr(x.first, x.second), b.substr(y.first, y.second));
  };
  fail.assign(m, 0);
  for (std::size_t i = 1, q = 0; i < m; ++i) {
    while (q > 0 && !same(head_text, head[i], head_text, head[q])) q = fail[q - 1];
    if (same(head_text, head[i], head_text, head[q])) ++q;
    fail[i] = q;
  }
  std::size_t q = 0;
  for (std::size_t i = tail.size() - m; i < tail.size(); ++i) {
    if (q == m) q = fail[q - 1];
    while (q > 0 && !same(tail_text, tail[i], head_text, head[q])) q = fail[q - 1];
    if (same(tail_text, tail[i], head_text, head[q])) ++q;
  }
  return q;
}

// What the session waits on: the next chunk, the end of the audio, or something from the server.
struct AudioEnded {};
using Event = std::variant<LiveAudioChunk, AudioEnded, platform::WsIncoming>;

// Reads the live result messages into the slots and the final segments.
class ResultHandler {
 public:
  explicit ResultHandler(LiveSlots slots) : slots_(std::move(slots)) {}

  void handle(const std::string& text, bool finals_only) {
    std::optional<LiveMessage> msg = read_live_message(text);
    if (!msg || (finals_only && !msg->is_final)) return;
    if (msg->language) store(*slots_.detected_language, std::move(msg->language));
    if (msg->transcript.empty()) return;
    store(*slots_.interim, std::make_optional(std::make_pair(msg->transcript, msg->confidence)));
    if (!msg->is_final) return;
    segments_.push_back(std::move(msg->transcript));
    best_ = std::max(best_, msg->confidence);
  }

  LiveResult result() const { return LiveResult{merge_transcript_segments(segments_), best_, {}}; }

 private:
  // Writes a slot only while this session is the newest; checked under the slot's lock, after
  // which a newer start clears the slot anyway. A slot whose lock failed is passed over.
  template <class T>
  void store(core::Poisonable<T>& slot, T value) {
    auto guard = slot.lock();
    if (!guard.ok() || slots_.generation->load() != slots_.mine) return;
    **guard = std::move(value);
  }

  LiveSlots slots_;
  std::vector<std::string> segments_;
  float best_ = 0.0f;
};

// Handles the text messages that arrived before the connection's end, after a failed send: each
// wait is short, because the connection has failed and its end follows at once.
void handle_received(core::Receiver<Event>& events, ResultHandler& handler) {
  constexpr milliseconds kEndGap{500};
  while (std::optional<Event> event = events.recv_for(kEndGap)) {
    const auto* in = std::get_if<platform::WsIncoming>(&*event);
    if (in == nullptr || in->kind == platform::WsIncoming::Kind::Binary) continue;
    if (in->kind != platform::WsIncoming::Kind::Text) return;
    handler.handle(in->data, false);
  }
}

}  // namespace

std::optional<LiveMessage> read_live_message(std::string_view text) {
  core::Result<core::StrictJson> doc = core::read_strict_json(text);
  if (!doc.ok()) return std::nullopt;
  const Json& msg = doc->root;
  LiveMessage out;
  const Json* final_flag = member(msg, "is_final");
  out.is_final = final_flag != nullptr && final_flag->is_boolean() && final_flag->get<bool>();
  const Json* channel = member(msg, "channel");
  if (const Json* alt = first_element(channel ? member(*channel, "alternatives") : nullptr)) {
    const Json* t = member(*alt, "transcript");
    if (t != nullptr && t->is_string()) out.transcript = std::string(core::trim(t->get_ref<const std::string&>()));
    const Json* c = member(*alt, "confidence");
    if (c != nullptr && c->is_number()) out.confidence = static_cast<float>(c->get<double>());
  }
  out.language = detected_language_from_result(msg);
  return out;
}

std::optional<std::string> detected_language_from_result(const Json& message) {
  const Json* node = nullptr;
  const Json* results = member(message, "results");
  const Json* first_channel = first_element(results ? member(*results, "channels") : nullptr);
  node = first_channel != nullptr ? first_channel : member(message, "channel");
  if (node == nullptr) return std::nullopt;
  if (const Json* dl = member(*node, "detected_language"); dl != nullptr && dl->is_string()) {
    return normalize_language_code(dl->get_ref<const std::string&>());
  }
  const Json* alt = first_element(member(*node, "alternatives"));
  const Json* lang = first_element(alt ? member(*alt, "languages") : nullptr);
  if (lang != nullptr && lang->is_string()) return normalize_language_code(lang->get_ref<const std::string&>());
  return std::nullopt;
}

std::string merge_transcript_segments(const std::vector<std::string>& segments) {
  // The running text stays trimmed after every step, and its words are kept as offsets, so that
  // each segment costs its own length (plus as many words of the text as it has). Words are
  // compared where they stand, and the text and the tables get their room once, not per segment.
  std::size_t bound = 0;
  for (const std::string& segment : segments) bound += segment.size() + 1;
  std::string running;
  running.reserve(bound);
  std::vector<WordSpan> running_words;
  std::vector<WordSpan> next_words;
  std::vector<std::size_t> fail;
  for (const std::string& segment : segments) {
    const std::string_view next = core::trim(segment);
    if (running.empty()) {
      running = next;
      running_words.clear();
      append_words(running, 0, running_words);
      continue;
    }
    if (next.empty() || ascii_word_equal(running, next)) continue;
    next_words.clear();
    append_words(next, 0, next_words);
    const std::size_t overlap = word_overlap(running, running_words, next, next_words, fail);
    for (std::size_t i = overlap; i < next_words.size(); ++i) {
      running += ' ';
      running_words.emplace_back(running.size(), next_words[i].second);
      running.append(next, next_words[i].first, next_words[i].second);
    }
  }
  return running;
}

void run_streaming_stt_session(const LiveServices& services, LiveRequest request, LiveAudioReceiver audio,
                               LiveSlots slots, core::OneshotSender<LiveResult> result) {
  const std::string route(route_name(request.kind));
  const std::shared_ptr<std::atomic<bool>> ended_flag = slots.ended;
  // Whatever way the session ends, it says so last.
  struct Finished {
    std::shared_ptr<std::atomic<bool>> flag;
    ~Finished() {
      if (flag) flag->store(true);
    }
  } finished{slots.finished};
  const auto ended = [&ended_flag] { return ended_flag != nullptr && ended_flag->load(); };
  auto [events_tx, events] = core::unbounded_channel<Event>();
  auto sink = [tx = events_tx](platform::WsIncoming in) mutable { tx.send(Event(std::move(in))); };
  core::Result<std::unique_ptr<platform::WsConnection>> connected =
      services.ws->connect(request.request, services.connect_limit, sink);
  if (!connected.ok()) {
    result.send(LiveResult{{}, 0.0f, route});
    stt_line("Streaming connect failed: " + connected.error());
    return;
  }
  std::unique_ptr<platform::WsConnection> conn = std::move(connected).value();
  // The next event within `limit` (none: no bound), looking in between whether the session was
  // ended from outside; nullopt when it was or the time passed.
  // The channel is captured by an init-capture: clang 14 refuses a structured binding in a lambda.
  const auto next_event = [&, &events = events](std::optional<milliseconds> limit) -> std::optional<Event> {
    const auto deadline =
        limit ? std::chrono::steady_clock::now() + *limit : std::chrono::steady_clock::time_point::max();
    while (!ended()) {
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= milliseconds(0)) return std::nullopt;
      if (std::optional<Event> event = events.recv_for(std::min(left, kLiveEndPoll))) return event;
    }
    return std::nullopt;
  };

  // Moves the audio (chunks queued while connecting included) into the session's one queue in
  // blocks of at least 10 ms, so that one message goes per block and not per capture callback;
  // then what is left and the end of the audio. It stops early once the session has gone.
  const std::size_t block = std::max<std::size_t>(1, request.sample_rate / 100);
  std::thread pump([audio = std::move(audio), tx = std::move(events_tx), block]() mutable {
    core::name_this_thread("q-stt-audio");
    LiveAudioChunk pending;
    while (std::optional<LiveAudioChunk> chunk = audio.recv()) {
      if (pending.empty()) {
        pending = std::move(*chunk);
      } else {
        pending.insert(pending.end(), chunk->begin(), chunk->end());
      }
      if (pending.size() < block) continue;
      if (!tx.send(Event(std::move(pending)))) return;
      pending = LiveAudioChunk();
    }
    if (!pending.empty() && !tx.send(Event(std::move(pending)))) return;
    tx.send(Event(AudioEnded{}));
  });

  ResultHandler handler(std::move(slots));
  bool close_sent = false;
  bool stream_open = true;
  for (bool running = true; running;) {
    std::optional<Event> event = next_event(close_sent ? std::optional(services.close_limit) : std::nullopt);
    if (ended()) break;
    if (!event) {
      stt_line("Streaming recv failed: timeout: the server did not end the stream within " +
               std::to_string(services.close_limit.count()) + " ms after CloseStream");
      break;
    }
    if (auto* chunk = std::get_if<LiveAudioChunk>(&*event)) {
      auto bytes =
          std::span(reinterpret_cast<const std::uint8_t*>(chunk->data()), chunk->size() * sizeof(std::int16_t));
      if (core::Result<void> sent = conn->send_binary(bytes); !sent.ok()) {
        stt_line("Streaming send failed: " + sent.error());
        close_sent = false;  // no drain after a failed send
        // A send fails when the server closed or dropped the connection while it was written;
        // what the server said before that (a last final result, perhaps) is already queued.
        handle_received(events, handler);
        break;
      }
      continue;
    }
    if (std::holds_alternative<AudioEnded>(*event)) {
      (void)conn->send_text(kCloseStream);
      close_sent = true;
      continue;
    }
    const auto& in = std::get<platform::WsIncoming>(*event);
    switch (in.kind) {
      case platform::WsIncoming::Kind::Text: handler.handle(in.data, false); break;
      case platform::WsIncoming::Kind::Binary: break;
      case platform::WsIncoming::Kind::Close:
      case platform::WsIncoming::Kind::End:
        stream_open = false;
        running = false;
        break;
      case platform::WsIncoming::Kind::Error:
        stt_line("Streaming recv failed: " + in.data);
        stream_open = false;
        running = false;
        break;
    }
  }

  // The drain: only a stream still open after CloseStream has more to give.
  if (close_sent && stream_open && !ended()) {
    const auto deadline = std::chrono::steady_clock::now() + kDrainTotal;
    while (std::chrono::steady_clock::now() < deadline) {
      std::optional<Event> event = next_event(kDrainGap);
      if (!event) break;
      const auto* in = std::get_if<platform::WsIncoming>(&*event);
      if (in == nullptr || in->kind == platform::WsIncoming::Kind::Binary) continue;
      if (in->kind != platform::WsIncoming::Kind::Text) break;
      handler.handle(in->data, true);
    }
  }

  if (ended()) {
    // The settings changed under the session: what it heard belongs to a route they no longer
    // allow, so none of it is used.
    stt_line("Streaming ended: the speech settings changed");
    result.send(LiveResult{{}, 0.0f, route});
  } else {
    LiveResult heard = handler.result();
    heard.route = route;
    result.send(std::move(heard));
  }
  conn.reset();
  // Dropping the queue stops the pump at its next chunk, or when the audio ends.
  { auto drop = std::move(events); }
  pump.join();
}

core::Result<std::optional<LiveRequest>> build_live_request(const core::Env& env, const DeepgramHosts& hosts,
                                                            std::uint32_t sample_rate, const std::string& language) {
  const SttRoute route = resolve_stt_route(env, hosts);
  if (route.kind == SttRouteKind::Unavailable) return core::err(route.unavailable_reason.value_or(""));
  // A cloud route without a usable key streams nothing; the upload then reports the key.
  core::Result<std::optional<std::string>> auth_result = route_authorization(route);
  if (!auth_result.ok()) return std::optional<LiveRequest>();
  const std::optional<std::string>& auth = auth_result.value();

  LiveRequest live;
  live.url = append_mip_opt_out(
      route.stream_url + "?model=nova-3&encoding=linear16&sample_rate=" + std::to_string(sample_rate) +
          "&channels=1&punctuate=true&interim_results=true&smart_format=true&" + language_query_param(language),
      privacy_mode_from_env(env), route.kind);
  core::Result<platform::WsUrl> url = platform::parse_ws_url(live.url);
  if (!url.ok()) return core::err("WS request build failed: " + url.error());
  live.request.url = std::move(url).value();
  live.sample_rate = sample_rate;
  live.kind = route.kind;
  if (auth) {
    std::string value = "Token " + *auth;
    const bool bad = std::any_of(value.begin(), value.end(), [](char c) {
      auto b = static_cast<unsigned char>(c);
      return (b < 0x20 && b != '\t') || b == 0x7f;
    });
    if (bad) return core::err("WS auth header parse failed: failed to parse header value");
    live.request.headers.push_back({"Authorization", std::move(value)});
  }
  return std::optional<LiveRequest>(std::move(live));
}

core::Result<void> start_streaming_stt(const LiveServices& services, state::AppState& state, std::uint32_t sample_rate,
                                       const std::string& language) {
  Q_TRY_ASSIGN(built, build_live_request(services.env, services.hosts, sample_rate, language));
  if (!built) return core::ok();
  LiveRequest live = std::move(*built);

  auto [audio_tx, audio_rx] = core::unbounded_channel<LiveAudioChunk>();
  auto [result_tx, result_rx] = core::oneshot_channel<LiveResult>();
  {
    Q_TRY_ASSIGN(slot, state.live_audio_sender->lock());
    *slot = std::move(audio_tx);
  }
  {
    Q_TRY_ASSIGN(slot, state.stream_session.lock());
    *slot = std::move(result_rx);
  }
  const std::uint64_t mine = state.stream_generation->fetch_add(1) + 1;
  {
    Q_TRY_ASSIGN(slot, state.stream_interim->lock());
    slot->reset();
  }
  if (auto slot = state.stream_detected_language->lock(); slot.ok()) (*slot)->reset();

  // What the settings would open now, against what this session opened: the same address (route,
  // opt-out, rate, language) and the same credential, or the session is out of date.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  state::LiveStreamControl control;
  control.still_current = [&env = services.env, hosts = services.hosts, sample_rate, language, url = live.url,
                           headers = live.request.headers, finished] {
    if (finished->load()) return true;  // nothing left to end
    core::Result<std::optional<LiveRequest>> now = build_live_request(env, hosts, sample_rate, language);
    if (!now.ok() || !now->has_value() || (*now)->url != url) return false;
    const auto& again = (*now)->request.headers;
    return std::equal(again.begin(), again.end(), headers.begin(), headers.end(),
                      [](const auto& a, const auto& b) { return a.name == b.name && a.value == b.value; });
  };
  // The state holds this control, so it outlives it. Only while this session is the newest are
  // the slots its own to drop; the generation moves on, so it writes none of them again.
  control.end = [&state, ended, mine] {
    ended->store(true);
    std::uint64_t expected = mine;
    if (!state.stream_generation->compare_exchange_strong(expected, mine + 1)) return;
    if (auto slot = state.live_audio_sender->lock(); slot.ok()) (*slot)->reset();
    if (auto slot = state.stream_session.lock(); slot.ok()) (*slot)->reset();
    if (auto slot = state.stream_interim->lock(); slot.ok()) (*slot)->reset();
    if (auto slot = state.stream_detected_language->lock(); slot.ok()) (*slot)->reset();
  };
  control.route = std::string(route_name(live.kind));
  if (auto slot = state.live_stream.lock(); slot.ok()) **slot = std::move(control);

  LiveSlots slots{state.stream_detected_language, state.stream_interim, state.stream_generation, mine, ended, finished};
  std::thread([services, live = std::move(live), audio = std::move(audio_rx), slots = std::move(slots),
               result = std::move(result_tx)]() mutable {
    core::name_this_thread("q-stt-live");
    run_streaming_stt_session(services, std::move(live), std::move(audio), std::move(slots), std::move(result));
  }).detach();
  return core::ok();
}

}  // namespace quillorin::stt

/*
 * Records sound from a PulseAudio server through the library's threaded main loop. One Loop owns
 * the loop thread and the server connection, and the host and its streams share it, so it lives
 * until the last of them is gone. A host call takes the loop's lock, sends an asynchronous request
 * and sleeps until a callback signals or the time limit passes. The connection is made on first
 * use and remade when it is no longer ready or the server address has changed. A stream is built
 * in a paused state, and sound flows only after start.
 */
#include "platform/pulse/pulse_audio_host.h"

#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include "core/app_identity.h"
#include "core/c_callback.h"
#include "core/c_handle.h"
#include "platform/pulse/pulse_sources.h"

namespace quillorin::platform::pulse {
namespace {

// Every wait on the server is bounded: a server that stops answering must not hang a command.
constexpr std::chrono::milliseconds kServerWait{5000};
// Blocks of about 10 ms, the shared-mode period of the desktop's own capture.
constexpr pa_usec_t kFragmentUsec = 10 * PA_USEC_PER_MSEC;

std::string backend_error(int pa_error) { return audio_backend_error_text(pa_strerror(pa_error)); }

// Stopping joins the loop thread, so this must run without the loop's lock and on another thread,
// or it would deadlock.
void release_loop(pa_threaded_mainloop* m) {
  pa_threaded_mainloop_stop(m);
  pa_threaded_mainloop_free(m);
}
// Needs the loop's lock while the loop runs. The callback is cleared first because disconnecting
// changes the state and would otherwise call back into the Loop.
void release_context(pa_context* c) {
  pa_context_set_state_callback(c, nullptr, nullptr);
  pa_context_disconnect(c);
  pa_context_unref(c);
}
using LoopPtr = core::CHandle<pa_threaded_mainloop, release_loop>;
using ContextPtr = core::CHandle<pa_context, release_context>;
using OperationPtr = core::CHandle<pa_operation, pa_operation_unref>;
using ProplistPtr = core::CHandle<pa_proplist, pa_proplist_free>;

// Holds the main loop's lock for a scope (the lock is recursive for the owning thread only).
class LoopLock {
 public:
  explicit LoopLock(pa_threaded_mainloop* m) : m_(m) { pa_threaded_mainloop_lock(m_); }
  ~LoopLock() { pa_threaded_mainloop_unlock(m_); }
  LoopLock(const LoopLock&) = delete;

 private:
  pa_threaded_mainloop* m_;
};

// The main loop and the connection, shared by the host and its streams. Every member that touches
// the library is called with the loop's lock held.
class Loop {
 public:
  // A main loop that cannot be made or started leaves loop_ empty. Callers must test loop() before
  // they take a LoopLock, which has no null check of its own.
  explicit Loop(const core::Env& env) : env_(env), loop_(pa_threaded_mainloop_new()) {
    if (!loop_) return;
    pa_threaded_mainloop_set_name(loop_.get(), "q-pulse");
    if (pa_threaded_mainloop_start(loop_.get()) < 0) loop_.reset();
  }
  ~Loop() {
    if (!loop_) return;
    {
      // The loop thread is still running here, so the context may only be released under the lock.
      // The scope then ends before loop_.reset(), which joins that thread and would hang if the
      // lock were still held.
      LoopLock lock(loop_.get());
      context_.reset();
    }
    loop_.reset();
  }
  Loop(const Loop&) = delete;

  pa_threaded_mainloop* loop() const { return loop_.get(); }
  pa_context* context() const { return context_.get(); }
  // The 0 means that the signalling side does not wait for the sleeper to respond, so a callback
  // on the loop thread can return at once.
  void signal() { pa_threaded_mainloop_signal(loop_.get(), 0); }

  // Waits on the loop's signal until `done()` holds or kServerWait passed; true when done.
  template <class Done>
  bool wait(Done done) {
    // Lives on this stack frame and is written by the timer's callback, so the timer must be freed
    // before the function returns.
    struct Expiry {
      pa_threaded_mainloop* loop;
      bool expired = false;
    } expiry{loop_.get()};
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_.get());
    timeval when{};
    pa_gettimeofday(&when);
    pa_timeval_add(&when, std::chrono::duration_cast<std::chrono::microseconds>(kServerWait).count());
    // Without this timer a silent server would leave the loop below asleep forever. The wait gives
    // up the lock while it sleeps, which is what lets callbacks run, and a signal meant for
    // something else only leads to another test of done().
    pa_time_event* timer = api->time_new(
        api, &when,
        [](pa_mainloop_api*, pa_time_event*, const timeval*, void* ud) {
          auto* e = static_cast<Expiry*>(ud);
          e->expired = true;
          pa_threaded_mainloop_signal(e->loop, 0);
        },
        &expiry);
    while (!done() && !expiry.expired) pa_threaded_mainloop_wait(loop_.get());
    api->time_free(timer);
    // Tested once more instead of returning !expired: if the answer and the timer arrive before
    // the sleeper wakes, the answer counts.
    return done();
  }

  // Waits for `op` to complete; cancels it (so its callback never runs) on time-out.
  core::Result<void> finish(pa_operation* raw) {
    // A null operation means the library refused the request outright; the reason is in the
    // context's error number.
    if (!raw) return core::err(backend_error(pa_context_errno(context_.get())));
    OperationPtr op(raw);
    if (!wait([&] { return pa_operation_get_state(op.get()) != PA_OPERATION_RUNNING; })) {
      // The callers' callbacks write into structs on their own stack frames, which are gone soon
      // after this error returns.
      pa_operation_cancel(op.get());
      return core::err(audio_backend_error_text("timeout"));
    }
    return core::ok();
  }

  // A ready connection to the server `env` names, made or remade as needed.
  core::Result<void> connect() {
    if (!loop_) return core::err(audio_backend_error_text("the audio main loop could not start"));
    std::optional<std::string> server = pulse_server_address(env_);
    // The environment is read at each call, so a changed address forces a new connection even
    // while the old one still works.
    if (context_ && server == server_ && pa_context_get_state(context_.get()) == PA_CONTEXT_READY) return core::ok();
    context_.reset();
    server_ = server;

    ProplistPtr props(pa_proplist_new());
    pa_proplist_sets(props.get(), PA_PROP_APPLICATION_NAME, std::string(core::kProductName).c_str());
    pa_proplist_sets(props.get(), PA_PROP_APPLICATION_ID, std::string(core::kAppIdentifier).c_str());
    // Kept in a local until it is ready: every early return below releases it, and context_ only
    // receives a connection that reached the ready state.
    ContextPtr ctx(pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_.get()),
                                                std::string(core::kProductName).c_str(), props.get()));
    if (!ctx) return core::err(audio_backend_error_text("the audio context could not be created"));
    // The callback only wakes the waiter, which reads the state itself.
    pa_context_set_state_callback(
        ctx.get(),
        [](pa_context*, void* ud) {
          core::guard_c_callback("pulse context state", [&] { static_cast<Loop*>(ud)->signal(); });
        },
        this);
    // A null address leaves the choice of server to the library, and NOAUTOSPAWN keeps it from
    // starting a server when none is running.
    if (pa_context_connect(ctx.get(), server ? server->c_str() : nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return core::err(backend_error(pa_context_errno(ctx.get())));
    }
    // Stops at failure as well as at success, so a refused connection is reported at once and not
    // after the full five seconds.
    const bool settled = wait([&] {
      return pa_context_get_state(ctx.get()) == PA_CONTEXT_READY ||
             !PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx.get()));
    });
    if (!settled) return core::err(audio_backend_error_text("timeout"));
    if (pa_context_get_state(ctx.get()) != PA_CONTEXT_READY)
      return core::err(backend_error(pa_context_errno(ctx.get())));
    context_ = std::move(ctx);
    return core::ok();
  }

  // Every source, in the server's order.
  core::Result<std::vector<SourceEntry>> sources() {
    Q_TRY_VOID(connect());
    struct Collect {
      Loop* loop;
      std::vector<SourceEntry> entries;
      int error = 0;
    } collect{this, {}, 0};
    // The callback runs once per source with eol 0, then a last time without a source: eol is
    // positive at the end of the list and negative on an error.
    pa_operation* op = pa_context_get_source_info_list(
        context_.get(),
        [](pa_context* c, const pa_source_info* info, int eol, void* ud) {
          auto* col = static_cast<Collect*>(ud);
          core::guard_c_callback("pulse source list", [&] {
            // Read inside the callback, since later library calls may replace the context's error
            // number.
            if (eol < 0) col->error = pa_context_errno(c);
            if (info) col->entries.push_back(entry_of(*info));
          });
          // Placed outside the guarded body, so waking the waiter does not depend on how that body
          // ends.
          if (eol != 0) col->loop->signal();
        },
        &collect);
    Q_TRY_VOID(finish(op));
    if (collect.error != 0) return core::err(backend_error(collect.error));
    return std::move(collect.entries);
  }

  // One source by its name; nullopt when the server has none of that name.
  core::Result<std::optional<SourceEntry>> source(const std::string& id) {
    Q_TRY_VOID(connect());
    struct Collect {
      Loop* loop;
      std::optional<SourceEntry> entry;
      int error = 0;
    } collect{this, std::nullopt, 0};
    pa_operation* op = pa_context_get_source_info_by_name(
        context_.get(), id.c_str(),
        [](pa_context* c, const pa_source_info* info, int eol, void* ud) {
          auto* col = static_cast<Collect*>(ud);
          core::guard_c_callback("pulse source info", [&] {
            if (eol < 0) col->error = pa_context_errno(c);
            if (info) col->entry = entry_of(*info);
          });
          if (eol != 0) col->loop->signal();
        },
        &collect);
    Q_TRY_VOID(finish(op));
    if (collect.error == PA_ERR_NOENTITY) return std::optional<SourceEntry>();
    if (collect.error != 0) return core::err(backend_error(collect.error));
    return std::move(collect.entry);
  }

  // The server's default source name; nullopt when it names none.
  core::Result<std::optional<std::string>> default_source_name() {
    Q_TRY_VOID(connect());
    struct Collect {
      Loop* loop;
      std::optional<std::string> name;
    } collect{this, std::nullopt};
    // Unlike the source queries, this one answers with a single call and no end marker, so its
    // callback signals unconditionally.
    pa_operation* op = pa_context_get_server_info(
        context_.get(),
        [](pa_context*, const pa_server_info* info, void* ud) {
          auto* col = static_cast<Collect*>(ud);
          core::guard_c_callback("pulse server info", [&] {
            if (info && info->default_source_name && *info->default_source_name) col->name = info->default_source_name;
          });
          col->loop->signal();
        },
        &collect);
    Q_TRY_VOID(finish(op));
    return std::move(collect.name);
  }

 private:
  static SourceEntry entry_of(const pa_source_info& info) {
    return source_entry(info.name, info.description, info.monitor_of_sink, info.sample_spec);
  }

  // Only a reference: the environment must outlive the host, since connect() reads it each time.
  const core::Env& env_;
  LoopPtr loop_;
  ContextPtr context_;
  std::optional<std::string> server_;
};

// The texts of a failed stream: a source that went away reads as the unplugged device.
std::string stream_error_text(int pa_error) {
  if (pa_error == PA_ERR_NOENTITY || pa_error == PA_ERR_KILLED) return std::string(kAudioDeviceNotAvailableText);
  return backend_error(pa_error);
}

// A record stream. Its callbacks run on the loop thread under the loop's lock; the destructor
// clears them under that lock, so none runs after it returns.
class PulseInputStream : public AudioInputStream {
 public:
  PulseInputStream(std::shared_ptr<Loop> loop, AudioDataCallback on_data, AudioErrorCallback on_error)
      : loop_(std::move(loop)), on_data_(std::move(on_data)), on_error_(std::move(on_error)) {}

  // Must not run on the loop thread, which may not take this lock, so neither callback may destroy
  // its stream. The lock ends with the body, before loop_ is dropped; if this was the last owner,
  // Loop's destructor can then join the thread without holding it.
  ~PulseInputStream() override {
    if (!stream_) return;
    LoopLock lock(loop_->loop());
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
  }

  // Connects the stream, corked, and waits until the server has set it up. Loop lock held.
  core::Result<void> open(const std::string& source, const AudioInputConfig& config) {
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, config.sample_rate, static_cast<std::uint8_t>(config.channels)};
    // The original count is tested too, because the cast keeps only 8 bits: 258 channels would
    // become 2 and pass the library's own check.
    if (config.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&spec)) {
      return core::err(std::string(kAudioStreamTypeNotSupportedText));
    }
    pa_channel_map map;
    // Channels beyond the default layout get auxiliary positions, so an unusual count still has a
    // complete map.
    pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
    // Owned by this object from here on: when a later step fails, the destructor disconnects and
    // frees it.
    stream_ = pa_stream_new(loop_->context(), "Dictation", &spec, &map);
    if (!stream_) return core::err(backend_error(pa_context_errno(loop_->context())));
    // Both callbacks are set before connecting, so that no state change is missed while open
    // waits.
    pa_stream_set_state_callback(stream_, &PulseInputStream::on_state, this);
    pa_stream_set_read_callback(stream_, &PulseInputStream::on_read, this);

    pa_buffer_attr attr;
    // The value -1 leaves a field to the server's default; for recording, only fragsize is chosen
    // here.
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(-1);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    // At 48000 Hz in stereo, 10 ms is 480 frames of 2 × 4 bytes, so 3840 bytes.
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kFragmentUsec, &spec));
    // Not moved to another source when this one goes: the recording reports the lost device.
    const auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(stream_, source.c_str(), &attr, flags) < 0) {
      return core::err(stream_error_text(pa_context_errno(loop_->context())));
    }
    const bool settled = loop_->wait([&] {
      const pa_stream_state_t s = pa_stream_get_state(stream_);
      return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
    });
    if (!settled) return core::err(audio_backend_error_text("timeout"));
    if (pa_stream_get_state(stream_) != PA_STREAM_READY) {
      return core::err(stream_error_text(pa_context_errno(loop_->context())));
    }
    // Divides two ways of reporting: a failure before this point is returned by open, a later one
    // goes to on_error_. The state test above and this write share one hold of the lock, so no
    // failure can slip in between.
    ready_ = true;
    return core::ok();
  }

  core::Result<void> start() override {
    LoopLock lock(loop_->loop());
    struct Done {
      Loop* loop;
      bool done = false;
      int success = 0;
    } done{loop_.get()};
    // A cork value of 0 resumes the stream. The lock is given up while waiting for the answer, so
    // on_data_ may already be called before start returns.
    pa_operation* op = pa_stream_cork(
        stream_, 0,
        [](pa_stream*, int success, void* ud) {
          auto* d = static_cast<Done*>(ud);
          d->done = true;
          d->success = success;
          d->loop->signal();
        },
        &done);
    Q_TRY_VOID(loop_->finish(op));
    if (!done.success) return core::err(stream_error_text(pa_context_errno(loop_->context())));
    return core::ok();
  }

 private:
  static void on_state(pa_stream* s, void* ud) {
    auto* self = static_cast<PulseInputStream*>(ud);
    core::guard_c_callback("pulse stream state", [&] {
      // Only a failure is reported; the orderly end of a stream is a different state and stays
      // silent.
      if (self->ready_ && pa_stream_get_state(s) == PA_STREAM_FAILED && self->on_error_) {
        // Runs on the loop thread with the lock held, so the handler must be brief and must not
        // call back into the host or the stream.
        self->on_error_(stream_error_text(pa_context_errno(pa_stream_get_context(s))));
      }
    });
    // Signals on every change, since open() waits for the state through this callback alone.
    self->loop_->signal();
  }

  // Hands each fragment to the callback where it lies in the library's memory: no copy, no allocation.
  static void on_read(pa_stream* s, std::size_t, void* ud) {
    auto* self = static_cast<PulseInputStream*>(ud);
    core::guard_c_callback("pulse stream read", [&] {
      // Empties the whole buffer, as one call may stand for several fragments.
      while (pa_stream_readable_size(s) > 0) {
        const void* data = nullptr;
        std::size_t bytes = 0;
        // Zero bytes means that the buffer is empty, and then there is nothing to drop. A hole has
        // a null pointer but a size above zero, so it goes on to the drop below.
        if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
        if (data != nullptr && self->on_data_) {
          // The samples are interleaved, so 3840 bytes give 960 floats, or 480 stereo frames. The
          // span is valid only until the drop below; a receiver must copy what it wants to keep.
          self->on_data_(std::span<const float>(static_cast<const float*>(data), bytes / sizeof(float)));
        }
        pa_stream_drop(s);  // also skips a hole (data == nullptr)
      }
    });
  }

  std::shared_ptr<Loop> loop_;
  AudioDataCallback on_data_;
  AudioErrorCallback on_error_;
  pa_stream* stream_ = nullptr;
  bool ready_ = false;
};

class PulseAudioHost : public AudioHost {
 public:
  explicit PulseAudioHost(const core::Env& env) : loop_(std::make_shared<Loop>(env)) {}

  // Asks for the default name first, then looks that source up for its description. Any failure,
  // including a source that vanished between the two requests, reads as no device.
  std::optional<AudioDevice> default_input_device() override {
    if (!loop_->loop()) return std::nullopt;
    LoopLock lock(loop_->loop());
    auto name = loop_->default_source_name();
    if (!name.ok() || !*name) return std::nullopt;
    auto entry = loop_->source(**name);
    if (!entry.ok() || !*entry) return std::nullopt;
    return AudioDevice{(*entry)->id, (*entry)->description};
  }

  core::Result<std::vector<AudioDevice>> input_devices(bool with_monitors) override {
    if (!loop_->loop()) return core::err(audio_backend_error_text("the audio main loop could not start"));
    LoopLock lock(loop_->loop());
    Q_TRY_ASSIGN(sources, loop_->sources());
    return listed_devices(sources, with_monitors);
  }

  core::Result<AudioInputConfig> default_input_config(const AudioDevice& device) override {
    if (!loop_->loop()) return core::err(audio_backend_error_text("the audio main loop could not start"));
    LoopLock lock(loop_->loop());
    Q_TRY_ASSIGN(entry, loop_->source(device.id));
    if (!entry) return core::err(std::string(kAudioDeviceNotAvailableText));
    if (!pa_sample_spec_valid(&entry->format)) return core::err(std::string(kAudioStreamTypeNotSupportedText));
    // The source's own rate and channel count are passed on, but not its sample format, because
    // streams are always opened as 32-bit float.
    return AudioInputConfig{entry->format.rate, entry->format.channels};
  }

  core::Result<std::unique_ptr<AudioInputStream>> build_input_stream(const AudioDevice& device,
                                                                     const AudioInputConfig& config,
                                                                     AudioDataCallback on_data,
                                                                     AudioErrorCallback on_error) override {
    if (!loop_->loop()) return core::err(audio_backend_error_text("the audio main loop could not start"));
    // Declared outside the lock's scope: on an early return the lock is released first, and the
    // stream's destructor then takes it afresh.
    auto stream = std::make_unique<PulseInputStream>(loop_, std::move(on_data), std::move(on_error));
    {
      LoopLock lock(loop_->loop());
      // open() uses the current context without connecting, so a ready connection must be ensured
      // under the same lock.
      Q_TRY_VOID(loop_->connect());
      Q_TRY_VOID(stream->open(device.id, config));
    }
    return std::unique_ptr<AudioInputStream>(std::move(stream));
  }

 private:
  std::shared_ptr<Loop> loop_;
};

}  // namespace

// The first variable that is set and not empty wins. With only XDG_RUNTIME_DIR=/run/user/1000 the
// result is unix:/run/user/1000/pulse/native. Whether a socket exists there is not checked; a
// wrong path shows up as a failed connection.
std::optional<std::string> pulse_server_address(const core::Env& env) {
  if (auto server = env.lookup("PULSE_SERVER"); server && !server->empty()) return server;
  if (auto runtime = env.lookup("PULSE_RUNTIME_PATH"); runtime && !runtime->empty()) {
    return "unix:" + *runtime + "/native";
  }
  if (auto xdg = env.lookup("XDG_RUNTIME_DIR"); xdg && !xdg->empty()) return "unix:" + *xdg + "/pulse/native";
  return std::nullopt;
}

std::shared_ptr<AudioHost> make_audio_host(const core::Env& env) { return std::make_shared<PulseAudioHost>(env); }

}  // namespace quillorin::platform::pulse

#pragma once
// What the framework's plugins take and answer: opener, dialogs, notifications, process.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace quillorin::framework {

/// The plugins an application is built with; the updater joins at setup.
enum class Plugin { Opener, Notification, Dialog, FileSystem, Process, Updater };

/// A file-type filter of the file dialogs: a name and extensions without the dot.
struct DialogFilter {
  std::string name = {};
  std::vector<std::string> extensions = {};
  bool operator==(const DialogFilter&) const = default;
};

struct OpenDialogOptions {
  std::string title = {};
  /// Folder or file the dialog starts in; empty for the platform's choice.
  std::string default_path = {};
  std::vector<DialogFilter> filters = {};
  bool multiple = false;
  bool directory = false;
};

struct SaveDialogOptions {
  std::string title = {};
  /// A file name, or a path whose folder the dialog starts in and whose name it proposes.
  std::string default_path = {};
  std::vector<DialogFilter> filters = {};
};

enum class MessageKind { Info, Warning, Error };
/// Button sets of the message dialog. The answer is the pressed button's name:
/// "Ok", "Cancel", "Yes" or "No"; closing the dialog answers "Cancel" (or "No" for YesNo,
/// "Ok" for Ok).
enum class MessageButtons { Ok, OkCancel, YesNo, YesNoCancel };

struct MessageDialogOptions {
  std::string message = {};
  std::string title = {};
  MessageKind kind = MessageKind::Info;
  MessageButtons buttons = MessageButtons::Ok;
};

struct Notification {
  std::string title = {};
  std::string body = {};
};

/// The update plugin's work, which the application hands the framework at setup (feed, key,
/// installation). Updates found by check() are resources: the page holds their id (`rid`) and
/// closes it. Every call answers through `done` exactly once, on any thread; none blocks the
/// caller.
class UpdaterBackend {
 public:
  virtual ~UpdaterBackend() = default;
  /// Null when no newer version is offered, else {rid, currentVersion, version, body, date}.
  virtual void check(std::chrono::milliseconds limit, std::function<void(core::Result<core::Json>)> done) = 0;
  /// The progress events as the pages see them: {"event":"Started","data":{"contentLength":N|null}},
  /// {"event":"Progress","data":{"chunkLength":N}}, {"event":"Finished"}.
  using Progress = std::function<void(const core::Json&)>;
  /// Downloads and verifies the update's artifact; install() then uses it.
  virtual void download(std::uint64_t rid, Progress progress, std::function<void(core::Result<void>)> done) = 0;
  /// Installs what download() verified.
  virtual void install(std::uint64_t rid, std::function<void(core::Result<void>)> done) = 0;
  virtual void download_and_install(std::uint64_t rid, Progress progress,
                                    std::function<void(core::Result<void>)> done) = 0;
  /// Forgets the update (and a verified download of it); unknown ids are ignored.
  virtual void close(std::uint64_t rid) = 0;
};

}  // namespace quillorin::framework

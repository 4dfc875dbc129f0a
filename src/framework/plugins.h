#pragma once
// What the framework's plugins take and answer: opener, dialogs, notifications, process.

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace quillorin::framework {

/// The plugins an application is built with; the updater joins at setup.
enum class Plugin { Opener, Notification, Dialog, FileSystem, Process, Updater };

/// The plugins an application has registered. Not thread-safe: its owner guards it.
class PluginSet {
 public:
  explicit PluginSet(std::vector<Plugin> initial) : plugins_(std::move(initial)) {}
  /// Fails when `plugin` is already there.
  core::Result<void> add(Plugin plugin) {
    if (contains(plugin)) return core::err("the plugin is already registered");
    plugins_.push_back(plugin);
    return core::ok();
  }
  bool contains(Plugin plugin) const { return std::find(plugins_.begin(), plugins_.end(), plugin) != plugins_.end(); }

 private:
  std::vector<Plugin> plugins_;
};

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

}  // namespace quillorin::framework

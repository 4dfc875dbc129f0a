#pragma once
// What a command handler receives and how a subsystem attaches its handlers to the table.

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "core/runtime.h"
#include "framework/app.h"
#include "state/app_state.h"

namespace quillorin::commands {

/// The JSON argument forms of the command table.
enum class ArgForm {
  String,
  OptString,
  Bool,
  Int32,
  Number,
  Count,
  OptCount,
  OptByte,
  StringList,
  ByteList,
  Record,
  OptRecord,
};

/// Decoded arguments by key. Accessors assert the form the table gives for the key.
class Args {
 public:
  const std::string& string(std::string_view key) const { return get<std::string>(key); }
  const std::optional<std::string>& opt_string(std::string_view key) const { return get<std::optional<std::string>>(key); }
  bool boolean(std::string_view key) const { return get<bool>(key); }
  std::int32_t i32(std::string_view key) const { return get<std::int32_t>(key); }
  double number(std::string_view key) const { return get<double>(key); }
  std::uint64_t count(std::string_view key) const { return get<std::uint64_t>(key); }
  std::optional<std::uint64_t> opt_count(std::string_view key) const { return get<std::optional<std::uint64_t>>(key); }
  std::optional<std::uint8_t> opt_byte(std::string_view key) const { return get<std::optional<std::uint8_t>>(key); }
  const std::vector<std::string>& string_list(std::string_view key) const { return get<std::vector<std::string>>(key); }
  const std::vector<std::uint8_t>& bytes(std::string_view key) const { return get<std::vector<std::uint8_t>>(key); }
  /// A record decoded by the reader attached for it.
  template <class R>
  const R& record(std::string_view key) const { return get<R>(key); }
  /// An optional record: nullptr when absent or null.
  template <class R>
  const R* opt_record(std::string_view key) const {
    const std::any& a = at(key);
    return a.has_value() ? std::any_cast<R>(&a) : nullptr;
  }

  /// Used by the decoder and by tests.
  void put(std::string key, std::any value) { values_.insert_or_assign(std::move(key), std::move(value)); }

 private:
  const std::any& at(std::string_view key) const;
  template <class T>
  const T& get(std::string_view key) const { return std::any_cast<const T&>(at(key)); }
  std::map<std::string, std::any, std::less<>> values_;
};

/// One call as a handler sees it. `app` and `state` are always set; `runtime` too.
struct Call {
  framework::App& app;
  const std::shared_ptr<state::AppState>& state;
  core::Runtime& runtime;
  const Args& args;
  /// Label of the calling window ("" outside a window).
  const std::string& window_label;
};

/// A command body: the JSON reply (null for none; a binary value for a byte list) or the error
/// text, which reaches the page unchanged. Never throws across this boundary (the dispatcher
/// catches what escapes and answers it as an error).
using Handler = std::function<core::Result<core::Json>(const Call&)>;

/// Reads one record argument from its JSON value; the error is the reader's message.
using RecordReader = std::function<core::Result<std::any>(const core::Json&)>;

/// The handlers and record readers attached to the fixed command table.
class Registry {
 public:
  /// Attaches the body of `command`; the name must be one of the table's.
  void attach(std::string_view command, Handler handler);
  /// Attaches the reader of a record form ("AppConfig", "ApiKeys", "InsertTextOptions").
  void attach_record(std::string_view record, RecordReader reader);

  const Handler* handler(std::string_view command) const;
  const RecordReader* record_reader(std::string_view record) const;
  /// The names that have a body attached, in name order.
  std::vector<std::string> attached_commands() const;

 private:
  std::map<std::string, Handler, std::less<>> handlers_;
  std::map<std::string, RecordReader, std::less<>> readers_;
};

/// Every subsystem's handlers, attached in one place (generated from each module's
/// quillorin_attach_commands() in CMake).
void attach_all_handlers(Registry& registry);

}  // namespace quillorin::commands

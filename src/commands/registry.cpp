/*
 * Keeps the bodies and record readers attached to the command table, and implements the objects a
 * running body works with. A typed attach goes through check() and, when accepted, store(); a
 * mismatch becomes a text in refusals_ instead of an exception. Record types are reconciled from
 * both sides: check() looks in record_types_ for a reader already attached, and
 * attach_record_reader() looks in record_uses_ for bodies that came first. The registry's maps
 * take no lock, so attaching must not overlap with lookups on other threads, whereas a Reply
 * guards its answer with a mutex.
 */
#include "commands/registry.h"

#include <mutex>
#include <stdexcept>
#include <utility>

namespace quillorin::commands {
namespace {

bool is_record_form(ArgForm form) { return form == ArgForm::Record || form == ArgForm::OptRecord; }

// Scans the arguments of the table's rows, so a misspelt record name is refused at attach time
// instead of leaving a reader nothing asks for.
bool table_names_record(std::string_view record) {
  for (const CommandDef& row : command_table()) {
    for (const ArgDef& arg : row.args) {
      if (is_record_form(arg.form) && arg.record == record) return true;
    }
  }
  return false;
}

// Builds the expected list for a refusal text: the row of append_history gives "(text String,
// durationMs OptCount)", and a row without arguments gives "()".
std::string row_forms(const CommandDef& row) {
  std::string out;
  for (const ArgDef& arg : row.args) {
    if (!out.empty()) out += ", ";
    out.append(arg.key).append(" ").append(form_name(arg.form));
  }
  return "(" + out + ")";
}

std::string record_mismatch(std::string_view command, std::string_view key, std::string_view record) {
  std::string out = "attach: `";
  out.append(command).append("` argument `").append(key).append("` reads record ").append(record);
  out.append(" as another type than its reader gives");
  return out;
}

}  // namespace

// A linear search keeps the arguments in insertion order; replacing a value leaves its key in
// place.
void Args::put(std::string key, std::any value) {
  for (auto& [k, v] : values_) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  values_.emplace_back(std::move(key), std::move(value));
}

const std::any& Args::at(std::string_view key) const {
  // One shared empty value, so that a missing key can still be answered by reference.
  static const std::any kNone;
  for (const auto& [k, v] : values_) {
    if (k == key) return v;
  }
  return kNone;
}

// The mutable form lets a typed body's invoker move values out, so a second read of the same key
// finds a moved-from value. Adding a missing key may reallocate the vector and invalidate
// references returned earlier.
std::any& Args::at(std::string_view key) {
  for (auto& [k, v] : values_) {
    if (k == key) return v;
  }
  // A body reads only the keys of its row, which the decoder always fills.
  values_.emplace_back(std::string(key), std::any());
  return values_.back().second;
}

struct Reply::State {
  std::mutex mu;
  std::function<void(core::Result<core::Json>)> answer;  // empty once used
  std::string command;

  // Runs when the last Reply copy goes, so no other thread can hold the state and the mutex is not
  // needed. The catch matters because an exception leaving a destructor ends the program.
  ~State() {
    if (!answer) return;
    try {
      answer(core::err("command `" + command + "` ended without an answer"));
    } catch (...) {
      // A reply channel that throws has been used up.
    }
  }
};

Reply::Reply(std::function<void(core::Result<core::Json>)> answer, std::string command)
    : s_(std::make_shared<State>()) {
  s_->answer = std::move(answer);
  s_->command = std::move(command);
}

bool Reply::operator()(core::Result<core::Json> outcome) const {
  if (!s_) return false;
  std::function<void(core::Result<core::Json>)> answer;
  {
    std::lock_guard lock(s_->mu);
    // Taking the callback out under the lock decides which of several racing callers answers; the
    // others find it empty. The call itself happens after the lock is released, so a callback that
    // uses the same Reply again gets false instead of deadlocking.
    answer = std::exchange(s_->answer, nullptr);
  }
  if (!answer) return false;
  try {
    answer(std::move(outcome));
  } catch (...) {
  }
  // True means this call used up the answer, even when the callback threw.
  return true;
}

Call::Call(const CommandDef& row, framework::App& app, std::shared_ptr<state::AppState> state, core::Runtime& runtime,
           std::string window_label, std::function<void()> keep_reply, Reply reply)
    : row_(&row),
      app_(&app),
      state_(std::move(state)),
      runtime_(&runtime),
      window_label_(std::move(window_label)),
      keep_reply_(std::move(keep_reply)),
      reply_(std::move(reply)) {}

Reply Call::answer_later() const {
  if (!reply_) throw std::logic_error("command `" + std::string(row_->name) + "` has no reply channel");
  // Copies of a Call share this flag through a shared_ptr, so taking the answer on one copy blocks
  // it on the others too.
  if (*later_taken_) throw std::logic_error("command `" + std::string(row_->name) + "` took its answer twice");
  *later_taken_ = true;
  return reply_;
}

const std::shared_ptr<state::AppState>& Call::state() const {
  // Decided by the row, not by whether state_ is null, so a body that needs AppState must have it
  // named in its table context.
  if (!row_->context.state) {
    throw std::logic_error("command `" + std::string(row_->name) + "` has no AppState in its context");
  }
  return state_;
}

void Registry::attach_untyped(std::string_view command,
                              std::function<core::Result<core::Json>(const Call&, const Args&)> body) {
  const CommandDef* row = find_command(command);
  if (row == nullptr) {
    refuse("attach: `" + std::string(command) + "` is not a command of the table");
    return;
  }
  // The wrapper only adapts the signature: an Invoker takes mutable Args, while an untyped body
  // sees them as const. No record types are noted in record_uses_ here.
  store(row, [body = std::move(body)](const Call& call, Args& args) { return body(call, args); });
}

// Runs all its tests before noting anything, so a refused body leaves no trace in record_uses_.
// The count is compared first because the later loops index the row and params together.
bool Registry::check(std::string_view command, const CommandDef* row, const std::vector<ParamSpec>& params) {
  if (row == nullptr) {
    refuse("attach: `" + std::string(command) + "` is not a command of the table");
    return false;
  }
  if (params.size() != row->args.size()) {
    refuse("attach: `" + std::string(command) + "` takes " + std::to_string(row->args.size()) + " arguments " +
           row_forms(*row) + ", the handler " + std::to_string(params.size()));
    return false;
  }
  for (std::size_t i = 0; i < params.size(); ++i) {
    const ArgDef& arg = row->args[i];
    // Forms must match exactly: a body taking std::string where the row says OptString is refused.
    if (params[i].form != arg.form) {
      refuse("attach: `" + std::string(command) + "` argument " + std::to_string(i + 1) + " is `" +
             std::string(arg.key) + "` " + std::string(form_name(arg.form)) + ", the handler takes " +
             std::string(form_name(params[i].form)));
      return false;
    }
  }
  for (std::size_t i = 0; i < params.size(); ++i) {
    const ArgDef& arg = row->args[i];
    if (!is_record_form(arg.form)) continue;
    auto known = record_types_.find(arg.record);
    // A record without a reader yet passes here; attach_record_reader() makes the comparison when
    // the reader arrives.
    if (known != record_types_.end() && known->second != params[i].record) {
      refuse(record_mismatch(command, arg.key, arg.record));
      return false;
    }
  }
  for (std::size_t i = 0; i < params.size(); ++i) {
    const ArgDef& arg = row->args[i];
    if (is_record_form(arg.form)) {
      record_uses_.emplace(std::string(arg.record), std::make_pair(params[i].record, std::string(command)));
    }
  }
  return true;
}

void Registry::store(const CommandDef* row, Invoker invoker) {
  // Keyed by the row's own name; attaching again replaces the earlier invoker.
  handlers_.insert_or_assign(std::string(row->name), std::move(invoker));
}

void Registry::attach_record_reader(std::string_view record, std::type_index type, RecordReader reader) {
  if (!table_names_record(record)) {
    refuse("attach_record: no command of the table takes record " + std::string(record));
    return;
  }
  // A multimap range, because several commands may take the same record. One mismatch drops that
  // command only; the reader is stored regardless.
  auto [first, last] = record_uses_.equal_range(record);
  for (auto it = first; it != last; ++it) {
    if (it->second.first != type) {
      // The body that asked for another type is taken back: it could never be called.
      const std::string command = it->second.second;
      refuse("attach_record: record " + std::string(record) + " is read as another type than `" + command + "` takes");
      handlers_.erase(command);
    }
  }
  record_types_.insert_or_assign(std::string(record), type);
  readers_.insert_or_assign(std::string(record), std::move(reader));
}

void Registry::refuse(std::string text) { refusals_.push_back(std::move(text)); }

// The pointer refers to a map node, so attaching other commands leaves it valid; it dangles once
// this command's entry is erased.
const Invoker* Registry::handler(std::string_view command) const {
  auto it = handlers_.find(command);
  return it == handlers_.end() ? nullptr : &it->second;
}

const RecordReader* Registry::record_reader(std::string_view record) const {
  auto it = readers_.find(record);
  return it == readers_.end() ? nullptr : &it->second;
}

std::vector<std::string> Registry::attached_commands() const {
  std::vector<std::string> out;
  out.reserve(handlers_.size());
  for (const auto& [name, handler] : handlers_) out.push_back(name);
  return out;
}

}  // namespace quillorin::commands

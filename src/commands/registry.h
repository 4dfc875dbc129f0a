#pragma once
// What a module needs to give the command table its bodies: the call a body sees, the typed
// attach that checks a body's parameters against the table row when it attaches, and the
// readers of the record arguments. No dispatcher and no runtime live here.
//
// A body takes `const Call&` and then one parameter per argument of its row, in table order:
//   String std::string, OptString std::optional<std::string>, Bool bool, Int32 std::int32_t,
//   Number double, Count std::uint64_t, OptCount std::optional<std::uint64_t>,
//   OptByte std::optional<std::uint8_t>, StringList std::vector<std::string>,
//   ByteList std::vector<std::uint8_t>, Record R, OptRecord std::optional<R>
// (each by value or by const reference; R is the type given to attach_record<R> for the row's
// record). A name outside the table, a parameter list that does not match the row, or a record
// type that differs from the one its reader gives is refused: nothing is attached and the reason
// joins refusals(), which the composition root and the tests check.

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <vector>

#include "commands/table.h"
#include "core/env.h"
#include "core/json.h"
#include "core/result.h"
#include "framework/app.h"
#include "state/app_state.h"

namespace quillorin::core {
class Runtime;
}

namespace quillorin::commands {

/// A call's decoded arguments, by key, in table order. The dispatcher fills it; a typed body never
/// sees it.
class Args {
 public:
  /// Adds the value of `key`, or replaces it where the key is already there.
  void put(std::string key, std::any value);
  /// The value of `key`; an empty value when there is none.
  const std::any& at(std::string_view key) const;
  std::any& at(std::string_view key);

  // Accessors for tests of the decoder and the dispatcher (they throw on a wrong form).
  const std::string& string(std::string_view key) const { return get<std::string>(key); }
  const std::optional<std::string>& opt_string(std::string_view key) const {
    return get<std::optional<std::string>>(key);
  }
  bool boolean(std::string_view key) const { return get<bool>(key); }
  std::int32_t i32(std::string_view key) const { return get<std::int32_t>(key); }
  double number(std::string_view key) const { return get<double>(key); }
  std::uint64_t count(std::string_view key) const { return get<std::uint64_t>(key); }
  std::optional<std::uint64_t> opt_count(std::string_view key) const { return get<std::optional<std::uint64_t>>(key); }
  std::optional<std::uint8_t> opt_byte(std::string_view key) const { return get<std::optional<std::uint8_t>>(key); }
  const std::vector<std::string>& string_list(std::string_view key) const { return get<std::vector<std::string>>(key); }
  const std::vector<std::uint8_t>& bytes(std::string_view key) const { return get<std::vector<std::uint8_t>>(key); }
  template <class R>
  const R& record(std::string_view key) const {
    return get<R>(key);
  }
  /// nullptr when the optional record is absent or null.
  template <class R>
  const R* opt_record(std::string_view key) const {
    const std::any& a = at(key);
    return a.has_value() ? std::any_cast<R>(&a) : nullptr;
  }

 private:
  template <class T>
  const T& get(std::string_view key) const {
    return std::any_cast<const T&>(at(key));
  }
  std::vector<std::pair<std::string, std::any>> values_;
};

/// The answer of a call whose body finishes after it returns (Call::answer_later). Copies share one
/// answer: the first outcome given is answered and later ones are dropped; when the last copy goes
/// without an answer, the call is answered with an error, so the page never waits for good.
/// Thread-safe.
class Reply {
 public:
  Reply() = default;
  Reply(std::function<void(core::Result<core::Json>)> answer, std::string command);
  /// Whether there is a channel to answer on.
  explicit operator bool() const { return s_ != nullptr; }
  /// Answers the call, from any thread; false when it was answered already.
  bool operator()(core::Result<core::Json> outcome) const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

/// One call as a body sees it. The app handle, the runtime and the calling window's label go with
/// every call; AppState only with the rows whose table context names it (state() on any other row
/// throws, which the dispatcher answers as the command's failure).
class Call {
 public:
  Call(const CommandDef& row, framework::App& app, std::shared_ptr<state::AppState> state, core::Runtime& runtime,
       std::string window_label, std::function<void()> keep_reply = {}, Reply reply = {});

  std::string_view command() const { return row_->name; }
  framework::App& app() const { return *app_; }
  /// The application's environment (the app's).
  core::Env& env() const { return app_->env(); }
  const std::shared_ptr<state::AppState>& state() const;
  core::Runtime& runtime() const { return *runtime_; }
  /// Label of the calling window ("" outside a window).
  const std::string& window_label() const { return window_label_; }
  /// Lets the calling page keep this call's successful answer until the backend emits
  /// framework::kRepliesStaleEvent; whether a caller that can keep it was there to hear.
  bool keep_reply() const {
    if (!keep_reply_) return false;
    keep_reply_();
    return true;
  }
  /// Takes over this call's answer, for a body that waits for a timer or for work elsewhere
  /// without holding its thread: the body returns at once and answers through the Reply later.
  /// What the body returns afterwards is ignored, except an error, which is answered unless the
  /// Reply was used first. Once per call; throws for a call without a reply channel.
  Reply answer_later() const;
  /// Whether answer_later() took over the answer.
  bool answered_later() const { return *later_taken_; }

 private:
  const CommandDef* row_;
  framework::App* app_;
  std::shared_ptr<state::AppState> state_;
  core::Runtime* runtime_;
  std::string window_label_;
  std::function<void()> keep_reply_;
  Reply reply_;
  std::shared_ptr<bool> later_taken_ = std::make_shared<bool>(false);
};

/// What the registry keeps for one command: runs the body on decoded arguments. Never throws
/// past the dispatcher, which catches what a body lets escape.
using Invoker = std::function<core::Result<core::Json>(const Call&, Args&)>;

/// Reads one record argument from its JSON value into the record's type; the error is the
/// reader's message.
using RecordReader = std::function<core::Result<std::any>(const core::Json&)>;

namespace detail {

// How a parameter type maps onto an argument form; the primary template is a record.
template <class T>
struct Form {
  static constexpr ArgForm form = ArgForm::Record;
  static std::type_index record() { return typeid(T); }
  static T take(std::any& a) { return std::any_cast<T>(std::move(a)); }
};
template <class R>
struct Form<std::optional<R>> {
  static constexpr ArgForm form = ArgForm::OptRecord;
  static std::type_index record() { return typeid(R); }
  static std::optional<R> take(std::any& a) {
    if (!a.has_value()) return std::nullopt;
    return std::optional<R>(std::any_cast<R>(std::move(a)));
  }
};
template <class T, ArgForm F>
struct PlainForm {
  static constexpr ArgForm form = F;
  static std::type_index record() { return typeid(void); }
  static T take(std::any& a) { return std::any_cast<T>(std::move(a)); }
};
template <>
struct Form<std::string> : PlainForm<std::string, ArgForm::String> {};
template <>
struct Form<std::optional<std::string>> : PlainForm<std::optional<std::string>, ArgForm::OptString> {};
template <>
struct Form<bool> : PlainForm<bool, ArgForm::Bool> {};
template <>
struct Form<std::int32_t> : PlainForm<std::int32_t, ArgForm::Int32> {};
template <>
struct Form<double> : PlainForm<double, ArgForm::Number> {};
template <>
struct Form<std::uint64_t> : PlainForm<std::uint64_t, ArgForm::Count> {};
template <>
struct Form<std::optional<std::uint64_t>> : PlainForm<std::optional<std::uint64_t>, ArgForm::OptCount> {};
template <>
struct Form<std::optional<std::uint8_t>> : PlainForm<std::optional<std::uint8_t>, ArgForm::OptByte> {};
template <>
struct Form<std::vector<std::string>> : PlainForm<std::vector<std::string>, ArgForm::StringList> {};
template <>
struct Form<std::vector<std::uint8_t>> : PlainForm<std::vector<std::uint8_t>, ArgForm::ByteList> {};

// The parameter list of a body: a lambda, a function object or a function pointer.
template <class F>
struct Signature : Signature<decltype(&F::operator())> {};
template <class C, class R, class... A>
struct Signature<R (C::*)(A...) const> {
  using Params = std::tuple<A...>;
};
template <class C, class R, class... A>
struct Signature<R (C::*)(A...)> {
  using Params = std::tuple<A...>;
};
template <class R, class... A>
struct Signature<R (*)(A...)> {
  using Params = std::tuple<A...>;
};

template <class T>
inline constexpr bool kTakenByValueOrConstRef = !std::is_reference_v<T> || std::is_const_v<std::remove_reference_t<T>>;

}  // namespace detail

/// The form and, for records, the type one parameter of a body asks for.
struct ParamSpec {
  ArgForm form;
  std::type_index record;
};

/// The bodies and record readers attached to the fixed command table.
class Registry {
 public:
  /// Attaches the body of `command` (see the top of this file); a later attach replaces it.
  template <class F>
  void attach(std::string_view command, F body) {
    using Params = typename detail::Signature<std::decay_t<F>>::Params;
    attach_params(command, std::move(body), static_cast<Params*>(nullptr));
  }

  /// Attaches the reader of a record form ("AppConfig", "ApiKeys", "InsertTextOptions"): a
  /// callable from `const core::Json&` to `core::Result<R>`.
  template <class R, class F>
  void attach_record(std::string_view record, F reader) {
    attach_record_reader(record, typeid(R),
                         [reader = std::move(reader)](const core::Json& v) -> core::Result<std::any> {
                           core::Result<R> r = reader(v);
                           if (!r) return std::move(r).take_error();
                           return std::any(std::move(r).value());
                         });
  }

  /// A body that reads the decoded arguments by key, without the attach-time check. Only for
  /// tests of the decoder and the dispatcher; modules use attach().
  void attach_untyped(std::string_view command, std::function<core::Result<core::Json>(const Call&, const Args&)> body);

  const Invoker* handler(std::string_view command) const;
  const RecordReader* record_reader(std::string_view record) const;
  /// The names that have a body attached, in name order.
  std::vector<std::string> attached_commands() const;
  /// Why attaches were refused, one text each, in the order they happened.
  const std::vector<std::string>& refusals() const { return refusals_; }

 private:
  template <class F, class... A>
  void attach_params(std::string_view command, F body, std::tuple<A...>*) {
    static_assert(sizeof...(A) >= 1, "a command body takes const commands::Call& first");
    attach_params_after_call<F>(command, std::move(body), static_cast<std::tuple<A...>*>(nullptr));
  }

  template <class F, class First, class... Ps>
  void attach_params_after_call(std::string_view command, F body, std::tuple<First, Ps...>*) {
    static_assert(std::is_same_v<First, const Call&>, "a command body takes const commands::Call& first");
    static_assert((detail::kTakenByValueOrConstRef<Ps> && ...),
                  "a command body takes its arguments by value or by const reference");
    const CommandDef* row = find_command(command);
    std::vector<ParamSpec> params{
        ParamSpec{detail::Form<std::remove_cvref_t<Ps>>::form, detail::Form<std::remove_cvref_t<Ps>>::record()}...};
    if (!check(command, row, params)) return;
    store(row, [row, body = std::move(body)](const Call& call, Args& args) -> core::Result<core::Json> {
      return invoke<std::remove_cvref_t<Ps>...>(body, *row, call, args, std::index_sequence_for<Ps...>{});
    });
  }

  template <class... Ts, class F, std::size_t... I>
  static core::Result<core::Json> invoke(const F& body, const CommandDef& row, const Call& call, Args& args,
                                         std::index_sequence<I...>) {
    std::tuple<Ts...> values{detail::Form<Ts>::take(args.at(row.args[I].key))...};
    return body(call, std::move(std::get<I>(values))...);
  }

  // False (with the reason kept) when `params` do not match the row of `command`.
  bool check(std::string_view command, const CommandDef* row, const std::vector<ParamSpec>& params);
  void store(const CommandDef* row, Invoker invoker);
  void attach_record_reader(std::string_view record, std::type_index type, RecordReader reader);
  void refuse(std::string text);

  std::map<std::string, Invoker, std::less<>> handlers_;
  std::map<std::string, RecordReader, std::less<>> readers_;
  // The type each record's reader gives, and the type each body asked for (with the asking
  // command), so that the check holds whichever attaches first.
  std::map<std::string, std::type_index, std::less<>> record_types_;
  std::multimap<std::string, std::pair<std::type_index, std::string>, std::less<>> record_uses_;
  std::vector<std::string> refusals_;
};

}  // namespace quillorin::commands

/*
 * Reads JSON text into a tree, notes which members an object repeated, and lets record readers
 * check an object against those notes. The parser drives Builder event by event: slot() finds
 * where the next value goes, put() stores a finished value there, and open() and close() keep the
 * container stack and the path in step. JsonRecord builds the same kind of path for a member and
 * looks it up among the repeated ones, so both sides must spell paths alike, array indexes as
 * decimal text. A record holds references, so the document and the value must outlive it.
 */
#include "core/strict_json.h"

#include <utility>

namespace quillorin::core {
namespace {

// Builds the tree through nlohmann's SAX interface, which (unlike its DOM parser) lets us see
// repeated members and stop at the depth bound before the stack grows.
class Builder final : public nlohmann::json_sax<Json> {
 public:
  Builder(StrictJson& doc, std::size_t max_depth) : doc_(doc), max_depth_(max_depth) {}
  std::string error;

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool v) override { return put(Json(v)); }
  bool number_integer(number_integer_t v) override { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
  bool string(string_t& v) override { return put(Json(std::move(v))); }
  bool binary(binary_t& v) override { return put(Json::binary(std::move(v))); }
  bool start_object(std::size_t) override { return open(Json::object()); }
  bool key(string_t& k) override {
    // The earlier value is already stored when its name comes again, so contains() finds the
    // repeat. Inside the object at path "a", a second "b" records the path "a", "b"; parsing goes
    // on and the later value overwrites the earlier one.
    if (stack_.back()->contains(k)) {
      JsonPath p = path_;
      p.push_back(k);
      doc_.repeated.insert(std::move(p));
    }
    key_ = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    std::string what = ex.what();
    // The library's "[json.exception.parse_error.101] " tag says nothing to a reader.
    if (auto tag_end = what.find("] "); !what.empty() && what.front() == '[' && tag_end != std::string::npos) {
      what.erase(0, tag_end + 2);
    }
    error = "invalid JSON at byte " + std::to_string(position) + ": " + what;
    return false;
  }

 private:
  // Only the innermost open container grows here, and none of its own children is on the stack
  // then, so the pointers in stack_ stay valid when its storage moves.
  Json* slot() {
    if (stack_.empty()) return &doc_.root;
    Json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(nullptr);
      return &parent.back();
    }
    return &parent[key_];
  }
  bool put(Json v) {
    *slot() = std::move(v);
    return true;
  }
  bool open(Json container) {
    // Tested before anything is stored: with max_depth 2, the text "[[[" fails at its third
    // bracket.
    if (stack_.size() >= max_depth_) {
      error = std::string(kJsonTooDeepPrefix) + ": more than " + std::to_string(max_depth_) + " levels of nesting";
      return false;
    }
    // slot() must run before the path grows. In an array it has already added the new element, so
    // size() - 1 is that element's index, 0 for the first.
    Json* s = slot();
    if (!stack_.empty()) {
      const Json& parent = *stack_.back();
      path_.push_back(parent.is_array() ? std::to_string(parent.size() - 1) : key_);
    }
    *s = std::move(container);
    stack_.push_back(s);
    return true;
  }
  bool close() {
    stack_.pop_back();
    // The root adds no path step, so while containers are open path_ is one shorter than stack_.
    if (!stack_.empty()) path_.pop_back();
    return true;
  }

  StrictJson& doc_;
  std::size_t max_depth_;
  std::vector<Json*> stack_;
  JsonPath path_;
  // The latest member name. slot() uses it as soon as the value begins, so the keys of a nested
  // object may overwrite it.
  std::string key_;
};

}  // namespace

Result<StrictJson> read_strict_json(std::string_view text, std::size_t max_depth) {
  StrictJson doc;
  Builder builder(doc, max_depth);
  const bool ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json,
                                  /*strict=*/true);
  if (!ok) return err(builder.error.empty() ? std::string("invalid JSON") : builder.error);
  return doc;
}

std::string json_kind(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer";
    case Json::value_t::number_float: return "floating point";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    case Json::value_t::binary: return "byte array";
    case Json::value_t::discarded: return "discarded value";
  }
  return "unknown value";
}

Error json_invalid_type(const Json& value, std::string_view expected) {
  return err("invalid type: " + json_kind(value) + ", expected " + std::string(expected));
}

JsonRecord::JsonRecord(const StrictJson& doc, const Json& value, JsonPath path, std::string_view name)
    : doc_(doc), value_(value), path_(std::move(path)), name_(name) {}

Result<void> JsonRecord::check_object() const {
  if (!value_.is_object()) return json_invalid_type(value_, "struct " + name_);
  return ok();
}

Result<const Json*> JsonRecord::member(const std::string& key) const {
  if (doc_.repeated.count(child(key)) != 0) return err("duplicate field `" + key + "` in struct " + name_);
  // On a value that is not an object, find() returns end() and the member looks absent;
  // check_object() has to come first to get the type error instead.
  auto it = value_.find(key);
  return it == value_.end() ? nullptr : &*it;
}

Result<const Json*> JsonRecord::required(const std::string& key) const {
  Q_TRY_ASSIGN(found, member(key));
  if (found == nullptr) return err("missing field `" + key + "` in struct " + name_);
  return found;
}

JsonPath JsonRecord::child(const std::string& key) const {
  JsonPath p = path_;
  p.push_back(key);
  return p;
}

JsonPath JsonRecord::element(const std::string& key, std::size_t index) const {
  JsonPath p = child(key);
  p.push_back(std::to_string(index));
  return p;
}

}  // namespace quillorin::core

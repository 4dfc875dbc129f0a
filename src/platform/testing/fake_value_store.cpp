/*
 * Keeps named, typed byte values in a map and serves them through key handles that work directly
 * on the store. Opening a key counts a handle and destroying it takes the count back, so a test
 * can spot a leaked handle. One mutex guards the values, the failure texts, the query log and the
 * count; each handle locks it per call, so several handles see each other's writes at once.
 */
#include "platform/testing/fake_value_store.h"

#include <algorithm>

namespace quillorin::platform::testing {

class FakeValueStore::Key final : public AutostartKey {
 public:
  explicit Key(FakeValueStore& store) : store_(store) {}
  ~Key() override {
    std::lock_guard lock(store_.mu_);
    --store_.open_handles_;
  }

  // The buffer size is logged before the lookup, so queries for absent names count too. On Ok only
  // the first data.size() bytes of the buffer are written.
  ValueQuery query_value(std::string_view name, std::span<std::uint8_t> buffer) override {
    std::lock_guard lock(store_.mu_);
    store_.query_sizes_.push_back(buffer.size());
    auto it = store_.values_.find(std::string(name));
    if (it == store_.values_.end()) return {ValueQuery::Status::Failed, ValueType::None, 0};
    Value& v = it->second;
    if (v.data.size() > buffer.size()) {
      // The answer is built before the value grows, so it reports the old size. With 4 bytes
      // stored, a growth of 2 and an empty buffer, the reader is told 4; a retry with 4 gets
      // MoreData again, now with 6, and a retry with 6 succeeds.
      ValueQuery q{ValueQuery::Status::MoreData, v.type, v.data.size()};
      v.data.resize(v.data.size() + store_.grow_, 0);
      // Cleared so that the growth happens once; otherwise a reader that retries with the reported
      // size would never catch up.
      store_.grow_ = 0;
      return q;
    }
    std::copy(v.data.begin(), v.data.end(), buffer.begin());
    return {ValueQuery::Status::Ok, v.type, v.data.size()};
  }

  core::Result<void> set_value(std::string_view name, ValueType type, std::span<const std::uint8_t> data) override {
    std::lock_guard lock(store_.mu_);
    if (store_.fail_set_) return core::err(*store_.fail_set_);
    store_.values_[std::string(name)] = Value{type, std::vector<std::uint8_t>(data.begin(), data.end())};
    return core::ok();
  }

  core::Result<void> delete_value(std::string_view name) override {
    std::lock_guard lock(store_.mu_);
    if (store_.fail_delete_) return core::err(*store_.fail_delete_);
    if (store_.values_.erase(std::string(name)) == 0) {
      return core::err("The system cannot find the file specified. (os error 2)");
    }
    return core::ok();
  }

 private:
  FakeValueStore& store_;
};

core::Result<std::unique_ptr<AutostartKey>> FakeValueStore::open_for_read() {
  std::lock_guard lock(mu_);
  if (fail_open_) return core::err(*fail_open_);
  if (!key_exists_) return core::err("The system cannot find the file specified. (os error 2)");
  // Counted only after both failure checks, because a failed open creates no Key whose destructor
  // would take the count back.
  ++open_handles_;
  return std::unique_ptr<AutostartKey>(std::make_unique<Key>(*this));
}

core::Result<std::unique_ptr<AutostartKey>> FakeValueStore::open_or_create() {
  std::lock_guard lock(mu_);
  if (fail_open_) return core::err(*fail_open_);
  key_exists_ = true;
  ++open_handles_;
  return std::unique_ptr<AutostartKey>(std::make_unique<Key>(*this));
}

void FakeValueStore::set_key_exists(bool exists) {
  std::lock_guard lock(mu_);
  key_exists_ = exists;
  // Dropping the values means a key created again later starts empty.
  if (!exists) values_.clear();
}

bool FakeValueStore::key_exists() const {
  std::lock_guard lock(mu_);
  return key_exists_;
}

void FakeValueStore::put_value(const std::string& name, Value value) {
  std::lock_guard lock(mu_);
  key_exists_ = true;
  values_[name] = std::move(value);
}

std::optional<FakeValueStore::Value> FakeValueStore::value(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = values_.find(name);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

void FakeValueStore::fail_open_for_testing(std::optional<std::string> text) {
  std::lock_guard lock(mu_);
  fail_open_ = std::move(text);
}

void FakeValueStore::fail_set_for_testing(std::optional<std::string> text) {
  std::lock_guard lock(mu_);
  fail_set_ = std::move(text);
}

void FakeValueStore::fail_delete_for_testing(std::optional<std::string> text) {
  std::lock_guard lock(mu_);
  fail_delete_ = std::move(text);
}

void FakeValueStore::grow_after_more_data_for_testing(std::size_t bytes) {
  std::lock_guard lock(mu_);
  grow_ = bytes;
}

std::vector<std::size_t> FakeValueStore::query_buffer_sizes() const {
  std::lock_guard lock(mu_);
  return query_sizes_;
}

int FakeValueStore::open_handles() const {
  std::lock_guard lock(mu_);
  return open_handles_;
}

}  // namespace quillorin::platform::testing

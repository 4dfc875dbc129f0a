#pragma once
// An in-memory, registry-shaped start-at-login store: named values with a type and raw data,
// answering queries with the buffer-size protocol, plus switches to fail each step.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/autostart.h"

namespace quillorin::platform::testing {

/// Threads: any (one mutex). Ownership: owned by the test; keys it hands out must not outlive it.
class FakeValueStore final : public Autostart {
 public:
  struct Value {
    ValueType type = ValueType::String;
    std::vector<std::uint8_t> data;
  };

  core::Result<std::unique_ptr<AutostartKey>> open_for_read() override;
  core::Result<std::unique_ptr<AutostartKey>> open_or_create() override;

  /// Whether the key exists (open_for_read fails without it; open_or_create creates it).
  void set_key_exists(bool exists);
  bool key_exists() const;
  void put_value(const std::string& name, Value value);
  std::optional<Value> value(const std::string& name) const;

  /// While set, the named step fails with the text.
  void fail_open_for_testing(std::optional<std::string> text);
  void fail_set_for_testing(std::optional<std::string> text);
  void fail_delete_for_testing(std::optional<std::string> text);
  /// Makes the value grow by `bytes` once, right after the next query that answers MoreData (a
  /// writer racing the reader).
  void grow_after_more_data_for_testing(std::size_t bytes);

  /// Buffer sizes of every query so far, in order.
  std::vector<std::size_t> query_buffer_sizes() const;
  /// Handles opened and not yet closed.
  int open_handles() const;

 private:
  class Key;
  mutable std::mutex mu_;
  bool key_exists_ = true;
  std::map<std::string, Value> values_;
  std::optional<std::string> fail_open_, fail_set_, fail_delete_;
  std::size_t grow_ = 0;
  std::vector<std::size_t> query_sizes_;
  int open_handles_ = 0;
};

}  // namespace quillorin::platform::testing

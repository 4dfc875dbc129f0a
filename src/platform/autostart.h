#pragma once
// The per-user start-at-login switch, shaped like a registry key that holds named values, so
// that the read and write rules (string types, UTF-16LE data, the buffer-size loop) are the
// same over every store.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "core/result.h"

namespace quillorin::platform {

/// Value types, numbered as the Windows registry numbers them (the read rules speak in them).
enum class ValueType : std::uint32_t {
  None = 0,
  String = 1,
  ExpandString = 2,
  Binary = 3,
  Dword = 4,
  MultiString = 7,
};

/// What one query of a value answered.
struct ValueQuery {
  enum class Status {
    /// `size` bytes of data were copied into the buffer.
    Ok,
    /// The buffer was too small; `size` is the number of bytes the data needs.
    MoreData,
    /// The value is missing or cannot be read.
    Failed,
  };
  Status status = Status::Failed;
  ValueType type = ValueType::None;
  std::size_t size = 0;
};

/// An open handle on the start-at-login key; destroying it closes it.
/// Threads: one handle is used by one thread at a time.
class AutostartKey {
 public:
  virtual ~AutostartKey() = default;
  /// Copies the data of value `name` into `buffer` when it fits (see ValueQuery).
  virtual ValueQuery query_value(std::string_view name, std::span<std::uint8_t> buffer) = 0;
  /// Creates or replaces value `name`; the I/O error text on failure.
  virtual core::Result<void> set_value(std::string_view name, ValueType type, std::span<const std::uint8_t> data) = 0;
  /// Removes value `name`; the I/O error text on failure (a missing value fails too).
  virtual core::Result<void> delete_value(std::string_view name) = 0;
};

/// Where the start-at-login value lives. Threads: any; each call opens its own handle.
class Autostart {
 public:
  virtual ~Autostart() = default;
  /// Opens the key for reading; fails (the I/O error text) when it does not exist.
  virtual core::Result<std::unique_ptr<AutostartKey>> open_for_read() = 0;
  /// Opens the key for reading and writing, creating it when missing.
  virtual core::Result<std::unique_ptr<AutostartKey>> open_or_create() = 0;
};

}  // namespace quillorin::platform

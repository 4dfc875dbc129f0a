#pragma once
// What the pages may do: which windows may call which framework operations, and which addresses
// the opener accepts. The application's manifest declares it (AppConfig::capability); the bridge
// checks it before any framework operation runs. Without one nothing is granted.

#include <span>
#include <string>
#include <string_view>

namespace quillorin::framework {

/// The operations of one plugin ("window": "set_position", ...).
struct PluginGrant {
  std::string_view plugin;
  std::span<const std::string_view> operations;
};

/// The manifest's capability: static data, borrowed for the life of the program.
struct Capability {
  /// The windows it is granted to.
  std::span<const std::string_view> windows;
  std::span<const PluginGrant> grants;
  /// URL prefixes the opener may open; the scheme compares without regard to ASCII case.
  std::span<const std::string_view> opener_scope;
};

/// Whether a page in the window `window_label` may call `operation` of `plugin`. Both are
/// compared exactly.
bool capability_allows(const Capability& capability, std::string_view window_label, std::string_view plugin,
                       std::string_view operation);

/// Whether the opener may open `url`: it must start with one of the scope's prefixes.
bool opener_scope_allows(const Capability& capability, std::string_view url);

/// What the opener hands the system's handler for `url`: the address as given, except that a
/// mailto: address keeps only its recipients and its subject and body fields (mail clients may
/// honour attach= and other header fields, which would let a link send the user's files).
std::string opener_url(std::string_view url);

}  // namespace quillorin::framework

#pragma once
// The names the page bridge and its framework operations share with the pages
// (ui/lib/bridge.js): the scheme and origin, the byte paths and member, the bridge's own events
// and its error texts. Plain constants, so the operations need nothing of the bridge itself.

#include <string_view>

namespace quillorin::framework {

/// The scheme the pages are served from, and their origin.
inline constexpr std::string_view kAppScheme = "quillorin";
inline constexpr std::string_view kAppOrigin = "quillorin://localhost";
/// Paths under the origin that carry bulk bytes: POST kBytesPath (body up, answers the token),
/// GET kBytesPath + "/" + token (body down, once).
inline constexpr std::string_view kBytesPath = "/__bridge/bytes";
/// The member that stands for a byte list in messages.
inline constexpr std::string_view kBytesMember = "__quillorinBytes";

/// Internal events that carry window notifications to the pages ({label, payload}).
inline constexpr std::string_view kWindowEventPrefix = "quillorin://window/";
/// The event that carries an update's download progress to the window that asked for it:
/// {rid, event, data} (see UpdaterBackend::Progress).
inline constexpr std::string_view kUpdaterProgressEvent = "quillorin://updater/progress";
/// The event that carries the late answers of a batch to its window: {id, reply} with the reply
/// text. Pages cannot emit events under this prefix.
inline constexpr std::string_view kBridgeEventPrefix = "quillorin://bridge/";
inline constexpr std::string_view kBatchAnswerEvent = "quillorin://bridge/answer";

/// Error texts of the bridge.
inline constexpr std::string_view kForeignCallerText = "calls are accepted only from the application's own pages";
inline constexpr std::string_view kNoReplyText = "the command ended without a reply";
inline constexpr std::string_view kBadMessageText = "invalid bridge message";
inline constexpr std::string_view kBytesGoneText = "the byte list is no longer available";

}  // namespace quillorin::framework

#pragma once
// Deepgram's pre-recorded reply, read strictly: a member the record names may come only once
// and must have its type; members it does not name are skipped.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace quillorin::stt {

struct DgAlternative {
  std::string transcript;
  float confidence = 0.0f;
  /// Empty when the member is missing.
  std::vector<std::string> languages;
};

struct DgChannel {
  std::vector<DgAlternative> alternatives;
  std::optional<std::string> detected_language;
  /// Read for its type, never used.
  std::optional<float> language_confidence;
};

struct DgResults {
  std::vector<DgChannel> channels;
};

struct DgResponse {
  DgResults results;
};

/// Reads a reply body; numbers of any JSON form are read as 32-bit floats. The error is the
/// reader's description ("missing field `results` in struct DgResponse", ...).
core::Result<DgResponse> decode_dg_response(std::string_view body);

}  // namespace quillorin::stt

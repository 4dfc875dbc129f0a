#pragma once
// The sample rules of a recording: the down-mix to mono, the 16-bit PCM conversion and the WAV
// file that stop_recording returns. Pure functions, any thread.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/result.h"

namespace quillorin::audio {

/// Bytes of the WAV header before the samples.
inline constexpr std::size_t kWavHeaderBytes = 44;

/// x × 32767 in single precision, clamped to −32768..32767, truncated toward zero; NaN gives 0.
inline std::int16_t pcm16_from_float(float x) {
  const float v = x * 32767.0f;
  if (!(v == v)) return 0;  // NaN
  if (v >= 32767.0f) return 32767;
  if (v <= -32768.0f) return -32768;
  return static_cast<std::int16_t>(v);
}

/// Replaces `mono` with one sample per frame of `channels` interleaved samples: the frame's samples
/// added in order in single precision, divided by `channels` (a shorter last frame too). One channel
/// copies the block. Reuses `mono`'s storage.
void downmix_to_mono(std::span<const float> block, std::uint16_t channels, std::vector<float>& mono);

/// Samples the level meter looks at: the latest ones of a block, as many as the meter's analyser
/// window holds.
inline constexpr std::size_t kMeterWindow = 256;

/// The level meter's loudness of a block: the root mean square of its last kMeterWindow samples
/// written as 8-bit time-domain values around 128 (floor(128 × (1 + x)), clamped to 0..255), as
/// a webview's audio analyser hands them out. 0 for silence and for an empty block, at most 128.
float meter_level(std::span<const float> mono);

/// A mono 16-bit integer-PCM WAV file of `samples` at `sample_rate`: 44 + 2 × N bytes.
/// Fails when the data does not fit the format's 32-bit sizes.
core::Result<std::vector<std::uint8_t>> samples_to_wav(std::span<const float> samples, std::uint32_t sample_rate);

}  // namespace quillorin::audio

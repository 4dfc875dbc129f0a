/*
 * Turns captured float samples into the forms the recorder needs. Each block is first down-mixed,
 * and the mono result feeds both the level meter and the recorded buffer; when the recording
 * stops, samples_to_wav encodes that buffer in one pass, with the header and samples written byte
 * by byte in little-endian order whatever the host's own order.
 */
#include "audio/pcm.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

namespace quillorin::audio {

// A steady 0.5 becomes 192, 64 away from the centre, so the level is 64. Full scale gives 127
// upward (256 is clamped to 255) and 128 downward.
float meter_level(std::span<const float> mono) {
  const std::span<const float> window = mono.size() > kMeterWindow ? mono.last(kMeterWindow) : mono;
  if (window.empty()) return 0.0f;
  double sum = 0;
  for (float x : window) {
    const double v = std::floor(128.0 * (1.0 + static_cast<double>(x)));
    // NaN is replaced before the clamp, which would let it through and turn the whole sum into
    // NaN.
    const double byte = !(v == v) ? 128.0 : std::clamp(v, 0.0, 255.0);
    sum += (byte - 128.0) * (byte - 128.0);
  }
  return static_cast<float>(std::sqrt(sum / static_cast<double>(window.size())));
}

namespace {

void put_u16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

void put_u32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void put_pcm(std::uint8_t* p, std::span<const float> samples) {
  for (float x : samples) {
    put_u16(p, static_cast<std::uint16_t>(pcm16_from_float(x)));
    p += 2;
  }
}

}  // namespace

void downmix_to_mono(std::span<const float> block, std::uint16_t channels, std::vector<float>& mono) {
  if (channels <= 1) {
    mono.assign(block.begin(), block.end());
    return;
  }
  // Rounds up so that a partial last frame still counts: 5 samples in 2 channels give 3 frames,
  // the last being its single sample divided by 2.
  const std::size_t frames = (block.size() + channels - 1) / channels;
  mono.resize(frames);
  const float divisor = static_cast<float>(channels);
  const float* s = block.data();
  std::size_t left = block.size();
  for (std::size_t f = 0; f < frames; ++f) {
    const std::size_t n = left < channels ? left : channels;
    float sum = 0.0f;
    for (std::size_t c = 0; c < n; ++c) sum += s[c];
    mono[f] = sum / divisor;
    s += n;
    left -= n;
  }
}

core::Result<std::vector<std::uint8_t>> samples_to_wav(std::span<const float> samples, std::uint32_t sample_rate) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  const std::uint64_t data_bytes = 2 * static_cast<std::uint64_t>(samples.size());
  // Computed in 64 bits so that neither the product nor the sum wraps; at most 2147483629 samples
  // pass.
  if (data_bytes + 36 > kMax) return core::err("WAV data too large: " + std::to_string(samples.size()) + " samples");
  if (static_cast<std::uint64_t>(sample_rate) * 2 > kMax)
    return core::err("WAV sample rate too high: " + std::to_string(sample_rate));

  std::vector<std::uint8_t> wav(kWavHeaderBytes + data_bytes);
  std::uint8_t* h = wav.data();
  std::memcpy(h, "RIFF", 4);
  // The RIFF size leaves out its own first 8 bytes: 3 samples make a 50-byte file and a value of
  // 42.
  put_u32(h + 4, static_cast<std::uint32_t>(36 + data_bytes));
  std::memcpy(h + 8, "WAVEfmt ", 8);
  put_u32(h + 16, 16);
  put_u16(h + 20, 1);  // integer PCM
  put_u16(h + 22, 1);  // mono
  put_u32(h + 24, sample_rate);
  put_u32(h + 28, sample_rate * 2);
  put_u16(h + 32, 2);
  put_u16(h + 34, 16);
  std::memcpy(h + 36, "data", 4);
  put_u32(h + 40, static_cast<std::uint32_t>(data_bytes));
  put_pcm(h + kWavHeaderBytes, samples);
  return wav;
}

}  // namespace quillorin::audio

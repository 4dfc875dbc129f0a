/*
 * Pins down the sample arithmetic of the audio code with fixed inputs and hand-computed results.
 * It covers float to 16-bit conversion, the meter level, the down-mix to one channel and the WAV
 * bytes. The cases share no state, so they can run in any order; the two byte readers serve the
 * WAV case alone.
 */
#include "audio/pcm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace quillorin::audio {
namespace {

// The top byte is widened before its shift because a byte promotes to int, where 0x80 or more
// shifted by 24 would not fit. Neither reader checks bounds, so callers assert the size first.
std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
std::uint16_t u16_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

TEST(Pcm, ConversionScalesClampsAndTruncatesTowardZero) {
  const float inf = std::numeric_limits<float>::infinity();
  // The scale is 32767 on both sides: 0.5 gives 16383.5, cut to 16383, and -0.00004 gives -1.31,
  // cut to -1. Only input beyond -1.0 reaches -32768, and NaN becomes 0.
  const struct {
    float in;
    std::int16_t out;
  } cases[] = {
      {1.0f, 32767},
      {-1.0f, -32767},
      {0.5f, 16383},
      {-0.5f, -16383},
      {1.5f, 32767},
      {-1.5f, -32768},
      {0.0f, 0},
      {-0.0f, 0},
      {inf, 32767},
      {-inf, -32768},
      {std::numeric_limits<float>::quiet_NaN(), 0},
      {0.00002f, 0},
      {-0.00004f, -1},
  };
  for (const auto& c : cases) EXPECT_EQ(pcm16_from_float(c.in), c.out) << c.in;
}

// The level the bar's meter shows, in the units a webview's analyser gives its time-domain bytes:
// the meter's height for rms 30 and above is full, for 7.5 half (silence: none).
TEST(Pcm, MeterLevelIsTheRmsOfTheLastWindowAsAnalyserBytes) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> full_scale(300);
  for (std::size_t i = 0; i < full_scale.size(); ++i) full_scale[i] = i % 2 == 0 ? 1.0f : -1.0f;
  std::vector<float> loud_then_quiet(1000, 0.5f);
  std::fill(loud_then_quiet.end() - kMeterWindow, loud_then_quiet.end(), 0.0f);
  // Levels are distances from the byte 128: 0.25 maps to 160, hence 32, while 1.0 would be 256 and
  // is held at 255, hence 127. A block shorter than the window is averaged over its own length,
  // and NaN adds nothing but still counts, hence the division by 4 in the last row.
  const struct {
    const char* what;
    std::vector<float> block;
    float level;
  } cases[] = {
      {"empty", {}, 0.0f},
      {"silence", std::vector<float>(480, 0.0f), 0.0f},
      {"below one byte step", std::vector<float>(480, 0.004f), 0.0f},
      {"a quarter, steady", std::vector<float>(480, 0.25f), 32.0f},
      {"a negative quarter: one byte further", std::vector<float>(480, -0.25f), 32.0f},
      {"full scale, both signs (255 and 0)", full_scale, std::sqrt((127.0f * 127 + 128.0f * 128) / 2)},
      {"only the last 256 samples count", loud_then_quiet, 0.0f},
      {"out of range and NaN", {4.0f, -4.0f, nan, nan}, std::sqrt((127.0f * 127 + 128.0f * 128) / 4)},
  };
  for (const auto& c : cases) EXPECT_NEAR(meter_level(c.block), c.level, 1e-4) << c.what;
}

TEST(Pcm, DownmixAveragesEachFrameOverTheFullChannelCount) {
  std::vector<float> mono = {9.0f, 9.0f, 9.0f, 9.0f, 9.0f};  // reused storage is replaced
  const std::vector<float> stereo = {0.2f, 0.4f, -1.0f, 1.0f};
  downmix_to_mono(stereo, 2, mono);
  ASSERT_EQ(mono.size(), 2u);
  EXPECT_FLOAT_EQ(mono[0], 0.3f);
  EXPECT_FLOAT_EQ(mono[1], 0.0f);

  // Seven samples leave a last frame with one of its three channels; it is kept and still divided
  // by three, giving 0.3.
  const std::vector<float> three = {0.3f, 0.3f, 0.3f, 0.6f, 0.0f, 0.0f, 0.9f};
  downmix_to_mono(three, 3, mono);
  ASSERT_EQ(mono.size(), 3u);
  EXPECT_FLOAT_EQ(mono[0], (0.3f + 0.3f + 0.3f) / 3.0f);
  EXPECT_FLOAT_EQ(mono[1], 0.2f);
  EXPECT_FLOAT_EQ(mono[2], 0.9f / 3.0f);

  const std::vector<float> one = {0.25f, -0.75f};
  downmix_to_mono(one, 1, mono);
  EXPECT_EQ(mono, one);
  downmix_to_mono({}, 2, mono);
  EXPECT_TRUE(mono.empty());
}

TEST(Pcm, WavHeaderAndSamplesAreLittleEndianMono16Bit) {
  const std::vector<float> samples = {1.0f, -1.0f, 0.5f, -1.5f};
  auto wav = samples_to_wav(samples, 44100);
  ASSERT_TRUE(wav.ok());
  ASSERT_EQ(wav->size(), 44u + 8u);
  EXPECT_EQ(std::memcmp(wav->data(), "RIFF", 4), 0);
  // This size leaves out the first eight bytes of the file: 52 - 8 = 44.
  EXPECT_EQ(u32_at(*wav, 4), 36u + 8u);
  EXPECT_EQ(std::memcmp(wav->data() + 8, "WAVEfmt ", 8), 0);
  EXPECT_EQ(u32_at(*wav, 16), 16u);
  EXPECT_EQ(u16_at(*wav, 20), 1u);
  EXPECT_EQ(u16_at(*wav, 22), 1u);
  EXPECT_EQ(u32_at(*wav, 24), 44100u);
  // Bytes per second: 44100 frames of one 2-byte sample.
  EXPECT_EQ(u32_at(*wav, 28), 88200u);
  EXPECT_EQ(u16_at(*wav, 32), 2u);
  EXPECT_EQ(u16_at(*wav, 34), 16u);
  EXPECT_EQ(std::memcmp(wav->data() + 36, "data", 4), 0);
  EXPECT_EQ(u32_at(*wav, 40), 8u);
  const std::vector<std::uint8_t> data(wav->begin() + 44, wav->end());
  // Low byte first: 32767 is 0x7FFF, -32767 is 0x8001, 16383 is 0x3FFF and the clamped -32768 is
  // 0x8000.
  EXPECT_EQ(data, (std::vector<std::uint8_t>{0xFF, 0x7F, 0x01, 0x80, 0xFF, 0x3F, 0x00, 0x80}));

  // No samples is not an error: the result is a bare header with a data size of 0.
  auto empty = samples_to_wav({}, 48000);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->size(), 44u);
  EXPECT_EQ(u32_at(*empty, 4), 36u);
  EXPECT_EQ(u32_at(*empty, 40), 0u);
}

}  // namespace
}  // namespace quillorin::audio

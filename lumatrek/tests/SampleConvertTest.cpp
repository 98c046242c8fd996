// Sample format names and conversions: known bytes to floats and back for every format,
// saturation, rounding, byte order, round trips, mono and stereo.
#include "lumatrek.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// One row per format: its code, its exact name, bytes per sample, and three samples both as raw
// bytes and as the floats they stand for.
struct FormatCase {
  int format;
  const char *name;
  unsigned bytes;
  // Three samples: +0.5, -1.0 and the smallest positive step, in the format's byte order.
  Bytes encoded;
  // For S32 the third value is 256 × 2^-31, not 2^-31.
  std::vector<float> decoded;
};

const std::vector<FormatCase> &Cases() {
  // Function-local static: built on first use and shared by every test below.
  static const std::vector<FormatCase> cases = {
      {SAMPLE_FORMAT_S16_LE,
       "S16_LE",
       2,
       {0x00, 0x40, 0x00, 0x80, 0x01, 0x00},
       {0.5f, -1.0f, 1.0f / 32768}},
      {SAMPLE_FORMAT_S16_BE,
       "S16_BE",
       2,
       {0x40, 0x00, 0x80, 0x00, 0x00, 0x01},
       {0.5f, -1.0f, 1.0f / 32768}},
      {SAMPLE_FORMAT_S24_LE,
       "S24_LE",
       3,
       {0x00, 0x00, 0x40, 0x00, 0x00, 0x80, 0x01, 0x00, 0x00},
       {0.5f, -1.0f, 1.0f / 8388608}},
      {SAMPLE_FORMAT_S24_BE,
       "S24_BE",
       3,
       {0x40, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00, 0x01},
       {0.5f, -1.0f, 1.0f / 8388608}},
      {SAMPLE_FORMAT_S32_LE,
       "S32_LE",
       4,
       {0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00, 0x80, 0x00, 0x01, 0x00, 0x00},
       {0.5f, -1.0f, 256.0f / 2147483648.0f}},
      {SAMPLE_FORMAT_S32_BE,
       "S32_BE",
       4,
       {0x40, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00},
       {0.5f, -1.0f, 256.0f / 2147483648.0f}},
      // 0.5f = 0x3F000000, -1.0f = 0xBF800000, 2^-24 = 0x33800000
      {SAMPLE_FORMAT_F32_LE,
       "F32_LE",
       4,
       {0x00, 0x00, 0x00, 0x3F, 0x00, 0x00, 0x80, 0xBF, 0x00, 0x00, 0x80, 0x33},
       {0.5f, -1.0f, 1.0f / 16777216}},
      {SAMPLE_FORMAT_F32_BE,
       "F32_BE",
       4,
       {0x3F, 0x00, 0x00, 0x00, 0xBF, 0x80, 0x00, 0x00, 0x33, 0x80, 0x00, 0x00},
       {0.5f, -1.0f, 1.0f / 16777216}},
  };
  return cases;
}

TEST(SampleFormat, NamesAndCodes) {
  for (const auto &c : Cases()) {
    EXPECT_STREQ(lumatrek_GetFormatName(c.format), c.name);
    EXPECT_EQ(lumatrek_GetFormatFromName(c.name), c.format);
  }
  // Names must match exactly. A missing byte-order suffix, lower case, the empty string and null
  // all give 0.
  EXPECT_EQ(lumatrek_GetFormatFromName("S16"), 0);
  EXPECT_EQ(lumatrek_GetFormatFromName("s16_le"), 0);
  EXPECT_EQ(lumatrek_GetFormatFromName(""), 0);
  EXPECT_EQ(lumatrek_GetFormatFromName(nullptr), 0);
  // Codes 0, 9 and -1 name no format (the unknown-format test below uses 0 and 9 too), yet a
  // string still comes back and is never null.
  EXPECT_NE(lumatrek_GetFormatName(0), nullptr);
  EXPECT_NE(lumatrek_GetFormatName(9), nullptr);
  EXPECT_NE(lumatrek_GetFormatName(-1), nullptr);
}

TEST(SampleConvert, KnownBytesToFloatsAndBack) {
  for (const auto &c : Cases()) {
    SCOPED_TRACE(c.name);
    std::vector<float> floats(3);
    lumatrek_AudioConvertFrom(c.encoded.data(), floats.data(), 3, c.format);
    EXPECT_EQ(floats, c.decoded);
    // The byte after the three samples starts as 0xEE and must keep that value, so the writer
    // stops at 3 × bytes.
    Bytes back(c.encoded.size() + 1, 0xEE); // one guard byte
    lumatrek_AudioConvertTo(c.decoded.data(), back.data(), 3, c.format);
    EXPECT_EQ(Bytes(back.begin(), back.end() - 1), c.encoded);
    EXPECT_EQ(back.back(), 0xEE);
  }
}

// Decodes one integer sample written by AudioConvertTo in the given little-endian format.
int32_t EncodeOne(float x, int format, unsigned bytes) {
  // Four zeroed bytes hold the widest integer format; only the first `bytes` of them are read
  // back.
  uint8_t raw[4] = {};
  lumatrek_AudioConvertTo(&x, raw, 1, format);
  uint32_t u = 0;
  for (unsigned i = 0; i < bytes; ++i) {
    // Assembles the bytes lowest first, so only the little-endian formats can be read this way.
    u |= static_cast<uint32_t>(raw[i]) << (8 * i);
  }
  const int shift = 32 - 8 * static_cast<int>(bytes);
  // Sign extension: the shift moves the sample's top byte to bit 31, and an arithmetic right shift
  // brings it back. For S16 the bytes 0x00, 0x80 give u = 0x8000, then 0x80000000 after << 16,
  // then -32768 after >> 16.
  return static_cast<int32_t>(u << shift) >> shift;
}

TEST(SampleConvert, IntegersSaturateAndRoundToNearest) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float x;
    int32_t s16;
    int32_t s24;
    int32_t s32;
  };
  // Full scale maps to -2^(n-1) at -1.0, while +1.0 clamps to 2^(n-1) - 1. Values beyond it and
  // infinities saturate, and NaN becomes 0.
  const Case cases[] = {
      {1.0f, 32767, 8388607, 2147483647},
      {1.5f, 32767, 8388607, 2147483647},
      {inf, 32767, 8388607, 2147483647},
      {-1.0f, -32768, -8388608, -2147483647 - 1},
      {-7.0f, -32768, -8388608, -2147483647 - 1},
      {-inf, -32768, -8388608, -2147483647 - 1},
      {nan, 0, 0, 0},
      {0.0f, 0, 0, 0},
      // 0.4 and 0.6 of a 16-bit step; 2.5 steps rounds to even.
      {0.4f / 32768, 0, 102, 26214},
      {0.6f / 32768, 1, 154, 39322},
      {2.5f / 32768, 2, 640, 163840},
      {3.5f / 32768, 4, 896, 229376},
      {-0.6f / 32768, -1, -154, -39322},
  };
  // Rounding to nearest: 0.6/32768 is 153.6 S24 units (× 256) and 39321.6 S32 units (× 65536),
  // hence 154 and 39322. 2.5 and 3.5 steps go to the even values 2 and 4.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.x);
    EXPECT_EQ(EncodeOne(c.x, SAMPLE_FORMAT_S16_LE, 2), c.s16);
    EXPECT_EQ(EncodeOne(c.x, SAMPLE_FORMAT_S24_LE, 3), c.s24);
    EXPECT_EQ(EncodeOne(c.x, SAMPLE_FORMAT_S32_LE, 4), c.s32);
  }
}

// Long buffers take the vector paths, single samples the scalar one: both must agree on the
// awkward values, at every position within a vector.
TEST(SampleConvert, LongBuffersConvertLikeSingleSamples) {
  const float awkward[] = {0.0f,
                           -0.0f,
                           1.0f,
                           -1.0f,
                           1.5f,
                           -7.0f,
                           std::numeric_limits<float>::infinity(),
                           -std::numeric_limits<float>::infinity(),
                           std::numeric_limits<float>::quiet_NaN(),
                           0.4f / 32768,
                           0.6f / 32768,
                           2.5f / 32768,
                           -2.5f / 8388608,
                           3.5f / 8388608,
                           0.999999f,
                           -0.3333f,
                           1e-30f,
                           0.5f / 2147483648.0f};
  // 101 is prime, so no vector width above 1 divides it and a tail is left over.
  constexpr unsigned kCount = 101;
  std::vector<float> floats(kCount);
  for (unsigned i = 0; i < kCount; ++i) {
    // Stepping by 7 through the 18 awkward values reaches all of them, because 7 and 18 share no
    // factor, and puts each at changing positions.
    floats[i] = awkward[(i * 7) % std::size(awkward)];
  }
  for (const auto &c : Cases()) {
    SCOPED_TRACE(c.name);
    Bytes whole(kCount * c.bytes);
    lumatrek_AudioConvertTo(floats.data(), whole.data(), kCount, c.format);
    std::vector<float> back(kCount);
    lumatrek_AudioConvertFrom(whole.data(), back.data(), kCount, c.format);
    for (unsigned i = 0; i < kCount; ++i) {
      Bytes one(c.bytes);
      lumatrek_AudioConvertTo(&floats[i], one.data(), 1, c.format);
      // Sample i of the long buffer must encode to the same bytes as sample i on its own.
      ASSERT_EQ(Bytes(whole.begin() + i * c.bytes, whole.begin() + (i + 1) * c.bytes), one) << i;
      float single = 0.0f;
      lumatrek_AudioConvertFrom(one.data(), &single, 1, c.format);
      // memcmp instead of ==, so NaN, which never equals itself, and -0.0 are compared by their
      // bits.
      ASSERT_EQ(std::memcmp(&back[i], &single, sizeof single), 0) << i;
    }
  }
}

TEST(SampleConvert, EveryIntegerSampleRoundTripsThroughFloat) {
  // All 16-bit values; strides through the 24-bit range and through the 32-bit values that
  // a float holds exactly (multiples of 256), each with both ends.
  for (const auto &[format, bytes, first, last, step] :
       {std::tuple{SAMPLE_FORMAT_S16_BE, 2u, -32768, 32767, 1},
        std::tuple{SAMPLE_FORMAT_S24_BE, 3u, -8388608, 8388607, 97},
        std::tuple{SAMPLE_FORMAT_S32_BE, 4u, -2147483647 - 1, 2147483647 - 255, 256 * 9973}}) {
    SCOPED_TRACE(format);
    Bytes raw;
    unsigned count = 0;
    // v is 64-bit, so the last v += step past INT32_MAX cannot overflow. 2147483647 - 255 is the
    // largest multiple of 256 in range.
    for (int64_t v = first; v <= last; v += step, ++count) {
      for (int i = static_cast<int>(bytes) - 1; i >= 0; --i) {
        // Big-endian: the most significant byte is pushed first, since i counts down.
        raw.push_back(static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i)));
      }
    }
    std::vector<float> floats(count);
    lumatrek_AudioConvertFrom(raw.data(), floats.data(), count, format);
    Bytes back(raw.size());
    lumatrek_AudioConvertTo(floats.data(), back.data(), count, format);
    // Each integer read as a float and written back must give the same bytes. For S32 only
    // multiples of 256 are used; their at most 24 significant bits fit a float's mantissa.
    EXPECT_EQ(back, raw);
  }
}

TEST(SampleConvert, FloatFormatsKeepEveryBitPattern) {
  // 1e-40f is subnormal and -0.0f has only its sign bit set; the float formats must keep both
  // unchanged.
  const float values[] = {0.0f, -0.0f,    1e-40f,
                          3.0f, -2.5e10f, std::numeric_limits<float>::infinity()};
  for (int format : {SAMPLE_FORMAT_F32_LE, SAMPLE_FORMAT_F32_BE}) {
    Bytes raw(sizeof values);
    lumatrek_AudioConvertTo(values, raw.data(), 6, format);
    float back[6];
    lumatrek_AudioConvertFrom(raw.data(), back, 6, format);
    EXPECT_EQ(std::memcmp(back, values, sizeof values), 0) << format;
  }
}

TEST(SampleConvert, UnknownFormatLeavesTheDestinationAlone) {
  const float in[2] = {0.5f, 0.5f};
  Bytes out(8, 0xAA);
  // Neither 9 nor 0 is a format code, so all eight bytes must stay 0xAA.
  lumatrek_AudioConvertTo(in, out.data(), 2, 9);
  lumatrek_AudioConvertTo(in, out.data(), 2, 0);
  EXPECT_EQ(out, Bytes(8, 0xAA));
}

TEST(ChannelConvert, MonoAndStereoCountFramesAndWorkInPlace) {
  const float mono[3] = {0.1f, -0.2f, 0.3f};
  float stereo[6];
  // Counts are in frames: 3 mono samples fill 6 stereo floats.
  lumatrek_MonoToStereo(mono, stereo, 3);
  EXPECT_EQ(std::vector<float>(stereo, stereo + 6),
            (std::vector<float>{0.1f, 0.1f, -0.2f, -0.2f, 0.3f, 0.3f}));

  float inPlace[6] = {0.1f, -0.2f, 0.3f};
  // In place, the stereo output overwrites the mono input it is still reading, and the result must
  // match the separate run.
  lumatrek_MonoToStereo(inPlace, inPlace, 3);
  EXPECT_EQ(std::vector<float>(inPlace, inPlace + 6), std::vector<float>(stereo, stereo + 6));

  float mixed[6] = {1.0f, 0.0f, 0.5f, -0.5f, 0.25f, 0.75f};
  lumatrek_StereoToMono(mixed, mixed, 3);
  // Each mono sample is the mean of its pair: (1 + 0) / 2 = 0.5, (0.5 - 0.5) / 2 = 0, (0.25 +
  // 0.75) / 2 = 0.5. In place, the result fills the first three floats.
  EXPECT_EQ(std::vector<float>(mixed, mixed + 3), (std::vector<float>{0.5f, 0.0f, 0.5f}));
}

} // namespace

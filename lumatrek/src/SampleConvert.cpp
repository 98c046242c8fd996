// Conversion between the network and file sample formats and the library's float samples.
// Runs on real-time threads: no allocation, no lock, no system call.
//
// Integers scale by 2^(N-1) both ways, so every integer sample maps to an exact float and
// back (for 32-bit samples only those with at most 24 significant bits survive the float).
// Towards integers the scaled value is rounded to nearest, ties to even, in double precision
// (exact for every float input), and saturates at the format's limits; NaN becomes 0.
#include "lumatrek.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace {

constexpr const char *kFormatNames[] = {"NONE",   "S16_LE", "S16_BE", "S24_LE", "S24_BE",
                                        "S32_LE", "S32_BE", "F32_LE", "F32_BE"};
constexpr int kFormatCount = 9;

// Adding and removing 1.5 * 2^52 leaves the value rounded to an integer in the current
// (round-to-nearest-even) mode; unlike lrint it vectorises and never calls into libm.
constexpr double kRoundMagic = 6755399441055744.0;

template <int Bits> inline int32_t ToInt(float x) {
  constexpr double scale = static_cast<double>(1LL << (Bits - 1));
  double v = static_cast<double>(x) * scale;
  v = v == v ? v : 0.0;
  v = v < -scale ? -scale : v;
  v = v > scale - 1.0 ? scale - 1.0 : v;
  v = (v + kRoundMagic) - kRoundMagic;
  return static_cast<int32_t>(v);
}

template <int Bits> inline float FromInt(int32_t v) {
  constexpr float scale = 1.0f / static_cast<float>(1LL << (Bits - 1));
  return static_cast<float>(v) * scale;
}

// Byte order by index: samples are read and written byte by byte, which the compiler turns
// into plain (or byte-swapped) loads and stores.
template <int Bytes, bool Big> inline uint32_t Load(const uint8_t *p) {
  uint32_t u = 0;
  for (int i = 0; i < Bytes; ++i) {
    u |= static_cast<uint32_t>(p[Big ? i : Bytes - 1 - i]) << (8 * (Bytes - 1 - i));
  }
  return u;
}

template <int Bytes, bool Big> inline void Store(uint8_t *p, uint32_t u) {
  for (int i = 0; i < Bytes; ++i) {
    p[Big ? i : Bytes - 1 - i] = static_cast<uint8_t>(u >> (8 * (Bytes - 1 - i)));
  }
}

template <int Bytes> inline int32_t SignExtend(uint32_t u) {
  constexpr int shift = 32 - 8 * Bytes;
  return static_cast<int32_t>(u << shift) >> shift;
}

template <int Bytes, bool Big>
void IntFrom(const void *src, float *dst, unsigned count) {
  const auto *p = static_cast<const uint8_t *>(src);
  for (unsigned i = 0; i < count; ++i) {
    dst[i] = FromInt<8 * Bytes>(SignExtend<Bytes>(Load<Bytes, Big>(p + i * Bytes)));
  }
}

template <int Bytes, bool Big> void IntTo(const float *src, void *dst, unsigned count) {
  auto *p = static_cast<uint8_t *>(dst);
  for (unsigned i = 0; i < count; ++i) {
    Store<Bytes, Big>(p + i * Bytes, static_cast<uint32_t>(ToInt<8 * Bytes>(src[i])));
  }
}

template <bool Big> void FloatFrom(const void *src, float *dst, unsigned count) {
  if (Big == (std::endian::native == std::endian::big)) {
    std::memcpy(dst, src, count * sizeof(float));
    return;
  }
  const auto *p = static_cast<const uint8_t *>(src);
  for (unsigned i = 0; i < count; ++i) {
    dst[i] = std::bit_cast<float>(Load<4, Big>(p + 4 * i));
  }
}

template <bool Big> void FloatTo(const float *src, void *dst, unsigned count) {
  if (Big == (std::endian::native == std::endian::big)) {
    std::memcpy(dst, src, count * sizeof(float));
    return;
  }
  auto *p = static_cast<uint8_t *>(dst);
  for (unsigned i = 0; i < count; ++i) {
    Store<4, Big>(p + 4 * i, std::bit_cast<uint32_t>(src[i]));
  }
}

} // namespace

extern "C" {

void lumatrek_AudioConvertFrom(const void *src, float *dst, unsigned count, int format) {
  if (src == nullptr || dst == nullptr) {
    return;
  }
  switch (format) {
  case SAMPLE_FORMAT_S16_LE: return IntFrom<2, false>(src, dst, count);
  case SAMPLE_FORMAT_S16_BE: return IntFrom<2, true>(src, dst, count);
  case SAMPLE_FORMAT_S24_LE: return IntFrom<3, false>(src, dst, count);
  case SAMPLE_FORMAT_S24_BE: return IntFrom<3, true>(src, dst, count);
  case SAMPLE_FORMAT_S32_LE: return IntFrom<4, false>(src, dst, count);
  case SAMPLE_FORMAT_S32_BE: return IntFrom<4, true>(src, dst, count);
  case SAMPLE_FORMAT_F32_LE: return FloatFrom<false>(src, dst, count);
  case SAMPLE_FORMAT_F32_BE: return FloatFrom<true>(src, dst, count);
  default: return;
  }
}

void lumatrek_AudioConvertTo(const float *src, void *dst, unsigned count, int format) {
  if (src == nullptr || dst == nullptr) {
    return;
  }
  switch (format) {
  case SAMPLE_FORMAT_S16_LE: return IntTo<2, false>(src, dst, count);
  case SAMPLE_FORMAT_S16_BE: return IntTo<2, true>(src, dst, count);
  case SAMPLE_FORMAT_S24_LE: return IntTo<3, false>(src, dst, count);
  case SAMPLE_FORMAT_S24_BE: return IntTo<3, true>(src, dst, count);
  case SAMPLE_FORMAT_S32_LE: return IntTo<4, false>(src, dst, count);
  case SAMPLE_FORMAT_S32_BE: return IntTo<4, true>(src, dst, count);
  case SAMPLE_FORMAT_F32_LE: return FloatTo<false>(src, dst, count);
  case SAMPLE_FORMAT_F32_BE: return FloatTo<true>(src, dst, count);
  default: return;
  }
}

// Backwards, so that src and dst may be the same buffer.
void lumatrek_MonoToStereo(const float *src, float *dst, unsigned count) {
  if (src == nullptr || dst == nullptr) {
    return;
  }
  for (unsigned i = count; i-- > 0;) {
    const float v = src[i];
    dst[2 * i] = v;
    dst[2 * i + 1] = v;
  }
}

// Forwards, so that src and dst may be the same buffer.
void lumatrek_StereoToMono(const float *src, float *dst, unsigned count) {
  if (src == nullptr || dst == nullptr) {
    return;
  }
  for (unsigned i = 0; i < count; ++i) {
    dst[i] = 0.5f * (src[2 * i] + src[2 * i + 1]);
  }
}

const char *lumatrek_GetFormatName(int format) {
  return format > 0 && format < kFormatCount ? kFormatNames[format] : kFormatNames[0];
}

int lumatrek_GetFormatFromName(const char *name) {
  if (name == nullptr) {
    return SAMPLE_FORMAT_NONE;
  }
  for (int f = 1; f < kFormatCount; ++f) {
    if (std::string_view(name) == kFormatNames[f]) {
      return f;
    }
  }
  return SAMPLE_FORMAT_NONE;
}
}

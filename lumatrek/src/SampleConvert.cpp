// Conversion between the network and file sample formats and the library's float samples.
// Runs on real-time threads: no allocation, no lock, no system call.
//
// Integers scale by 2^(N-1) both ways, so every integer sample maps to an exact float and
// back (for 32-bit samples only those with at most 24 significant bits survive the float).
// Towards integers the scaled value is rounded to nearest, ties to even, and saturates at the
// format's limits; NaN becomes 0.
#include "lumatrek.h"

#include <bit>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>

namespace {

constexpr const char *kFormatNames[] = {"NONE",   "S16_LE", "S16_BE", "S24_LE", "S24_BE",
                                        "S32_LE", "S32_BE", "F32_LE", "F32_BE"};
constexpr int kFormatCount = 9;

constexpr bool kNativeBig = std::endian::native == std::endian::big;

// Rounded to nearest, ties to even, without lrint (which neither vectorises nor inlines
// everywhere): truncate, then step by one where the exact remainder asks for it. The clamp
// comes first, in float, where scaling by a power of two is exact; NaN fails every
// comparison and is caught first.
template <int Bits> inline int32_t ToInt(float x) {
  constexpr float scale = static_cast<float>(1LL << (Bits - 1));
  // 2^31 - 1 has no float: the largest float below 2^31 stands in, and 2^31 itself saturates.
  constexpr float top = Bits < 32 ? scale - 1.0f : 2147483520.0f;
  float v = x * scale;
  v = v == v ? v : 0.0f;
  const bool over = v > top;
  v = v < -scale ? -scale : v;
  v = over ? top : v;
  int32_t t = static_cast<int32_t>(v);
  // Exact: v and its truncation lie within a factor of two (or t is 0).
  const float rest = v - static_cast<float>(t);
  const int32_t odd = t & 1;
  t += static_cast<int32_t>(rest > 0.5f) - static_cast<int32_t>(rest < -0.5f) +
       (static_cast<int32_t>(rest == 0.5f) & odd) - (static_cast<int32_t>(rest == -0.5f) & odd);
  return Bits < 32 || !over ? t : INT32_MAX;
}

template <int Bits> inline float FromInt(int32_t v) {
  constexpr float scale = 1.0f / static_cast<float>(1LL << (Bits - 1));
  return static_cast<float>(v) * scale;
}

inline uint16_t Swap(uint16_t u) { return __builtin_bswap16(u); }
inline uint32_t Swap(uint32_t u) { return __builtin_bswap32(u); }

// 16- and 32-bit samples: whole-word loads and stores with a byte swap where the order
// differs, which the compiler vectorises.
template <typename Word, bool Big> inline Word LoadWord(const uint8_t *p) {
  Word u;
  std::memcpy(&u, p, sizeof u);
  return Big == kNativeBig ? u : Swap(u);
}

template <typename Word, bool Big> inline void StoreWord(uint8_t *p, Word u) {
  u = Big == kNativeBig ? u : Swap(u);
  std::memcpy(p, &u, sizeof u);
}

template <typename Word, bool Big> void WordFrom(const void *src, float *dst, unsigned count) {
  using Signed = std::make_signed_t<Word>;
  const auto *p = static_cast<const uint8_t *>(src);
  for (unsigned i = 0; i < count; ++i) {
    const auto v = static_cast<Signed>(LoadWord<Word, Big>(p + i * sizeof(Word)));
    dst[i] = FromInt<8 * sizeof(Word)>(v);
  }
}

template <typename Word, bool Big> void WordTo(const float *src, void *dst, unsigned count) {
  auto *p = static_cast<uint8_t *>(dst);
  for (unsigned i = 0; i < count; ++i) {
    StoreWord<Word, Big>(p + i * sizeof(Word), static_cast<Word>(ToInt<8 * sizeof(Word)>(src[i])));
  }
}

// Packed 24-bit samples: four at a time as three 32-bit words, so that the conversion of
// the four vectorises and the bytes move in word loads and stores; the rest byte by byte.
//   little endian: a0 a1 a2 b0 | b1 b2 c0 c1 | c2 d0 d1 d2
//   big endian:    a2 a1 a0 b2 | b1 b0 c2 c1 | c0 d2 d1 d0
inline int32_t Extend24(uint32_t u) { return static_cast<int32_t>(u << 8) >> 8; }

template <bool Big> inline int32_t LoadPacked(const uint8_t *p) {
  const uint32_t u = Big ? (uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | uint32_t{p[2]})
                         : (uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | uint32_t{p[0]});
  return Extend24(u);
}

template <bool Big> inline void StorePacked(uint8_t *p, uint32_t u) {
  p[Big ? 0 : 2] = static_cast<uint8_t>(u >> 16);
  p[1] = static_cast<uint8_t>(u >> 8);
  p[Big ? 2 : 0] = static_cast<uint8_t>(u);
}

template <bool Big> void PackedFrom(const void *src, float *dst, unsigned count) {
  const auto *p = static_cast<const uint8_t *>(src);
  unsigned i = 0;
  for (; i + 4 <= count; i += 4, p += 12) {
    const uint32_t w0 = LoadWord<uint32_t, Big>(p);
    const uint32_t w1 = LoadWord<uint32_t, Big>(p + 4);
    const uint32_t w2 = LoadWord<uint32_t, Big>(p + 8);
    int32_t v[4];
    if (Big) {
      v[0] = Extend24(w0 >> 8);
      v[1] = Extend24(w0 << 16 | w1 >> 16);
      v[2] = Extend24(w1 << 8 | w2 >> 24);
      v[3] = Extend24(w2);
    } else {
      v[0] = Extend24(w0);
      v[1] = Extend24(w0 >> 24 | w1 << 8);
      v[2] = Extend24(w1 >> 16 | w2 << 16);
      v[3] = Extend24(w2 >> 8);
    }
    for (int k = 0; k < 4; ++k) {
      dst[i + k] = FromInt<24>(v[k]);
    }
  }
  for (; i < count; ++i, p += 3) {
    dst[i] = FromInt<24>(LoadPacked<Big>(p));
  }
}

template <bool Big> void PackedTo(const float *src, void *dst, unsigned count) {
  auto *p = static_cast<uint8_t *>(dst);
  unsigned i = 0;
  for (; i + 4 <= count; i += 4, p += 12) {
    uint32_t u[4];
    for (int k = 0; k < 4; ++k) {
      u[k] = static_cast<uint32_t>(ToInt<24>(src[i + k])) & 0xFFFFFF;
    }
    if (Big) {
      StoreWord<uint32_t, Big>(p, u[0] << 8 | u[1] >> 16);
      StoreWord<uint32_t, Big>(p + 4, u[1] << 16 | u[2] >> 8);
      StoreWord<uint32_t, Big>(p + 8, u[2] << 24 | u[3]);
    } else {
      StoreWord<uint32_t, Big>(p, u[0] | u[1] << 24);
      StoreWord<uint32_t, Big>(p + 4, u[1] >> 8 | u[2] << 16);
      StoreWord<uint32_t, Big>(p + 8, u[2] >> 16 | u[3] << 8);
    }
  }
  for (; i < count; ++i, p += 3) {
    StorePacked<Big>(p, static_cast<uint32_t>(ToInt<24>(src[i])));
  }
}

template <bool Big> void FloatFrom(const void *src, float *dst, unsigned count) {
  if (Big == kNativeBig) {
    std::memcpy(dst, src, count * sizeof(float));
    return;
  }
  const auto *p = static_cast<const uint8_t *>(src);
  for (unsigned i = 0; i < count; ++i) {
    dst[i] = std::bit_cast<float>(LoadWord<uint32_t, Big>(p + 4 * i));
  }
}

template <bool Big> void FloatTo(const float *src, void *dst, unsigned count) {
  if (Big == kNativeBig) {
    std::memcpy(dst, src, count * sizeof(float));
    return;
  }
  auto *p = static_cast<uint8_t *>(dst);
  for (unsigned i = 0; i < count; ++i) {
    StoreWord<uint32_t, Big>(p + 4 * i, std::bit_cast<uint32_t>(src[i]));
  }
}

} // namespace

extern "C" {

void lumatrek_AudioConvertFrom(const void *src, float *dst, unsigned count, int format) {
  if (src == nullptr || dst == nullptr) {
    return;
  }
  switch (format) {
  case SAMPLE_FORMAT_S16_LE: return WordFrom<uint16_t, false>(src, dst, count);
  case SAMPLE_FORMAT_S16_BE: return WordFrom<uint16_t, true>(src, dst, count);
  case SAMPLE_FORMAT_S24_LE: return PackedFrom<false>(src, dst, count);
  case SAMPLE_FORMAT_S24_BE: return PackedFrom<true>(src, dst, count);
  case SAMPLE_FORMAT_S32_LE: return WordFrom<uint32_t, false>(src, dst, count);
  case SAMPLE_FORMAT_S32_BE: return WordFrom<uint32_t, true>(src, dst, count);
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
  case SAMPLE_FORMAT_S16_LE: return WordTo<uint16_t, false>(src, dst, count);
  case SAMPLE_FORMAT_S16_BE: return WordTo<uint16_t, true>(src, dst, count);
  case SAMPLE_FORMAT_S24_LE: return PackedTo<false>(src, dst, count);
  case SAMPLE_FORMAT_S24_BE: return PackedTo<true>(src, dst, count);
  case SAMPLE_FORMAT_S32_LE: return WordTo<uint32_t, false>(src, dst, count);
  case SAMPLE_FORMAT_S32_BE: return WordTo<uint32_t, true>(src, dst, count);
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

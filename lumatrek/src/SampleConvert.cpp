// Conversion between the network and file sample formats and the library's float samples.
// Runs on real-time threads: no allocation, no lock, no system call.
//
// Integers scale by 2^(N-1) both ways, so every integer sample maps to an exact float and
// back (for 32-bit samples only those with at most 24 significant bits survive the float).
// Towards integers the scaled value is rounded to nearest, ties to even, and saturates at the
// format's limits; NaN becomes 0.
#include "CApi.h"
#include "lumatrek.h"

#include <array>
#include <bit>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>

namespace {

constexpr const char *kFormatNames[] = {"NONE",   "S16_LE", "S16_BE", "S24_LE", "S24_BE",
                                        "S32_LE", "S32_BE", "F32_LE", "F32_BE"};
constexpr int kFormatCount = 9;

constexpr bool kNativeBig = std::endian::native == std::endian::big;

// Towards integers: scale (exact, a power of two), turn NaN into 0, clamp, round to nearest
// with ties to even, truncate the now whole value. Everything is written so that it
// vectorises: the comparisons map onto min and max instructions, and the rounding adds and
// removes 2^23 with the value's sign, which leaves every float below 2^23 in magnitude
// rounded to a whole number in the default rounding mode. (lrintf does the same, one sample
// at a time.) Floats of 2^23 or more are whole already.
template <int Bits> inline int32_t ToInt(float x) {
  constexpr float scale = static_cast<float>(1LL << (Bits - 1));
  // 2^31 - 1 has no float: the largest float below 2^31 stands in for it, and the step from
  // there to 2^31 - 1 is made in integers.
  constexpr float top = Bits < 32 ? scale - 1.0f : 2147483520.0f;
  constexpr float whole = 8388608.0f; // 2^23
  float v = x * scale;
  v = v == v ? v : 0.0f;
  v = v > -scale ? v : -scale;
  const float clamped = v < top ? v : top;
  const float magic = std::copysign(whole, clamped);
  const float rounded = (clamped + magic) - magic;
  if constexpr (Bits <= 24) {
    return static_cast<int32_t>(rounded);
  } else {
    const auto t = static_cast<int32_t>(std::fabs(clamped) < whole ? rounded : clamped);
    return v > top ? INT32_MAX : t;
  }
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

// Packed 24-bit samples, three bytes each, least significant first (LE) or last (BE).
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

// Packed samples move four at a time through one 16-byte vector whose bytes are shuffled
// between the stream's 3-byte layout and four 32-bit lanes (one instruction where the vector
// unit has a byte shuffle). Lane byte numbers assume a little-endian machine; others take
// the byte-by-byte path.
using Bytes16 = uint8_t __attribute__((vector_size(16)));
using Ints4 = int32_t __attribute__((vector_size(16)));
using Floats4 = float __attribute__((vector_size(16)));

// Sample k's three bytes into the top three bytes of lane k (sign extension is then a shift).
template <bool Big>
constexpr Bytes16 kUnpack24 = Big ? Bytes16{2, 2, 1, 0, 5, 5, 4, 3, 8, 8, 7, 6, 11, 11, 10, 9}
                                  : Bytes16{0, 0, 1, 2, 3, 3, 4, 5, 6, 6, 7, 8, 9, 9, 10, 11};
// The low three bytes of lane k into sample k's three bytes; the last four bytes are spare.
template <bool Big>
constexpr Bytes16 kPack24 = Big ? Bytes16{2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, 0, 0, 0, 0}
                                : Bytes16{0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, 0, 0, 0, 0};

// ToInt<24> on sixteen lanes at once, step for step the same. The compiler splits the
// 64-byte vectors into whatever its vector unit holds.
using Floats16 = float __attribute__((vector_size(64)));
using Ints16 = int32_t __attribute__((vector_size(64)));
using Bytes64 = uint8_t __attribute__((vector_size(64)));

// Through references: 64-byte vectors passed by value would change the calling convention
// between the clones.
inline void ToInt24(const Floats16 &x, Ints16 &out) {
  constexpr float scale = 8388608.0f;
  Floats16 v = x * scale;
  v = v == v ? v : 0.0f;
  v = v > -scale ? v : -scale;
  v = v < scale - 1.0f ? v : scale - 1.0f;
  const Ints16 sign = reinterpret_cast<Ints16>(v) & INT32_MIN;
  const Floats16 magic = reinterpret_cast<Floats16>(sign | 0x4B000000); // +-2^23
  out = __builtin_convertvector((v + magic) - magic, Ints16);
}

// kPack24 in each 16-byte quarter: the shuffle never crosses a quarter.
template <bool Big>
constexpr std::array<uint8_t, 64> kPack24x4 = [] {
  std::array<uint8_t, 64> mask{};
  for (int q = 0; q < 4; ++q) {
    for (int b = 0; b < 16; ++b) {
      mask[16 * q + b] = static_cast<uint8_t>(16 * q + kPack24<Big>[b]);
    }
  }
  return mask;
}();

// The vector loops load and store sixteen bytes for every twelve, so they stop while at
// least six samples (eighteen bytes) remain and leave the rest to the byte-by-byte loop.
template <bool Big> void PackedFrom(const void *src, float *dst, unsigned count) {
  const auto *p = static_cast<const uint8_t *>(src);
  unsigned i = 0;
  if constexpr (!kNativeBig) {
    constexpr float scale = 1.0f / 8388608.0f;
    for (; i + 6 <= count; i += 4, p += 12) {
      Bytes16 bytes;
      std::memcpy(&bytes, p, sizeof bytes);
      const auto lanes = reinterpret_cast<Ints4>(__builtin_shuffle(bytes, kUnpack24<Big>)) >> 8;
      const Floats4 floats = __builtin_convertvector(lanes, Floats4) * scale;
      std::memcpy(dst + i, &floats, sizeof floats);
    }
  }
  for (; i < count; ++i, p += 3) {
    dst[i] = FromInt<24>(LoadPacked<Big>(p));
  }
}

template <bool Big> void PackedTo(const float *src, void *dst, unsigned count) {
  auto *p = static_cast<uint8_t *>(dst);
  unsigned i = 0;
  if constexpr (!kNativeBig) {
    Bytes64 mask;
    std::memcpy(&mask, kPack24x4<Big>.data(), sizeof mask);
    // Sixteen samples, 48 bytes, written as four overlapping 16-byte stores (52 bytes).
    for (; i + 18 <= count; i += 16, p += 48) {
      Floats16 floats;
      std::memcpy(&floats, src + i, sizeof floats);
      Ints16 ints;
      ToInt24(floats, ints);
      const Bytes64 bytes = __builtin_shuffle(reinterpret_cast<Bytes64>(ints), mask);
      for (int q = 0; q < 4; ++q) {
        std::memcpy(p + 12 * q, reinterpret_cast<const uint8_t *>(&bytes) + 16 * q, 16);
      }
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

// On x86-64 the conversions are also built for wider vector units and the loader picks the
// widest the machine has; everything they call is inlined into each copy.
#if defined(__x86_64__) && defined(__GNUC__)
#define LUMATREK_VECTOR_CLONES                                                                     \
  __attribute__((target_clones("arch=x86-64-v4", "avx2", "default"), flatten))
#else
#define LUMATREK_VECTOR_CLONES __attribute__((flatten))
#endif

using lumatrek::detail::Guarded;

extern "C" {

LUMATREK_VECTOR_CLONES
void lumatrek_AudioConvertFrom(const void *src, float *dst, unsigned count, int format) {
  Guarded("lumatrek_AudioConvertFrom", [&] {
    if (src == nullptr || dst == nullptr) {
      return;
    }
    switch (format) {
    case SAMPLE_FORMAT_S16_LE:
      return WordFrom<uint16_t, false>(src, dst, count);
    case SAMPLE_FORMAT_S16_BE:
      return WordFrom<uint16_t, true>(src, dst, count);
    case SAMPLE_FORMAT_S24_LE:
      return PackedFrom<false>(src, dst, count);
    case SAMPLE_FORMAT_S24_BE:
      return PackedFrom<true>(src, dst, count);
    case SAMPLE_FORMAT_S32_LE:
      return WordFrom<uint32_t, false>(src, dst, count);
    case SAMPLE_FORMAT_S32_BE:
      return WordFrom<uint32_t, true>(src, dst, count);
    case SAMPLE_FORMAT_F32_LE:
      return FloatFrom<false>(src, dst, count);
    case SAMPLE_FORMAT_F32_BE:
      return FloatFrom<true>(src, dst, count);
    default:
      return;
    }
  });
}

LUMATREK_VECTOR_CLONES
void lumatrek_AudioConvertTo(const float *src, void *dst, unsigned count, int format) {
  Guarded("lumatrek_AudioConvertTo", [&] {
    if (src == nullptr || dst == nullptr) {
      return;
    }
    switch (format) {
    case SAMPLE_FORMAT_S16_LE:
      return WordTo<uint16_t, false>(src, dst, count);
    case SAMPLE_FORMAT_S16_BE:
      return WordTo<uint16_t, true>(src, dst, count);
    case SAMPLE_FORMAT_S24_LE:
      return PackedTo<false>(src, dst, count);
    case SAMPLE_FORMAT_S24_BE:
      return PackedTo<true>(src, dst, count);
    case SAMPLE_FORMAT_S32_LE:
      return WordTo<uint32_t, false>(src, dst, count);
    case SAMPLE_FORMAT_S32_BE:
      return WordTo<uint32_t, true>(src, dst, count);
    case SAMPLE_FORMAT_F32_LE:
      return FloatTo<false>(src, dst, count);
    case SAMPLE_FORMAT_F32_BE:
      return FloatTo<true>(src, dst, count);
    default:
      return;
    }
  });
}

// Backwards, so that src and dst may be the same buffer.
void lumatrek_MonoToStereo(const float *src, float *dst, unsigned count) {
  Guarded("lumatrek_MonoToStereo", [&] {
    if (src == nullptr || dst == nullptr) {
      return;
    }
    for (unsigned i = count; i-- > 0;) {
      const float v = src[i];
      dst[2 * i] = v;
      dst[2 * i + 1] = v;
    }
  });
}

// Forwards, so that src and dst may be the same buffer.
void lumatrek_StereoToMono(const float *src, float *dst, unsigned count) {
  Guarded("lumatrek_StereoToMono", [&] {
    if (src == nullptr || dst == nullptr) {
      return;
    }
    for (unsigned i = 0; i < count; ++i) {
      dst[i] = 0.5f * (src[2 * i] + src[2 * i + 1]);
    }
  });
}

const char *lumatrek_GetFormatName(int format) {
  return Guarded<const char *>("lumatrek_GetFormatName", "NONE", [&]() -> const char * {
    return format > 0 && format < kFormatCount ? kFormatNames[format] : kFormatNames[0];
  });
}

int lumatrek_GetFormatFromName(const char *name) {
  return Guarded<int>("lumatrek_GetFormatFromName", 0, [&]() -> int {
    if (name == nullptr) {
      return SAMPLE_FORMAT_NONE;
    }
    for (int f = 1; f < kFormatCount; ++f) {
      if (std::string_view(name) == kFormatNames[f]) {
        return f;
      }
    }
    return SAMPLE_FORMAT_NONE;
  });
}
}

// Linked with the ftz object only: its initialiser has run before main.

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

namespace {

// volatile keeps the compiler from folding the arithmetic at build time, where the
// processor's mode would not apply.
void checkFlushToZero() {
  volatile float smallest = FLT_MIN; // smallest normal
  volatile float half = 0.5f;
  const float product = smallest * half; // a denormal result
  EXPECT_EQ(product, 0.0f);
  EXPECT_FALSE(std::signbit(product));

  // A denormal input is copied unchanged.
  const std::uint32_t bits = 0x00000400; // a denormal float
  float denormal;
  std::memcpy(&denormal, &bits, sizeof denormal);
  volatile float input = denormal;
  const float readBack = input;
  std::uint32_t readBits;
  std::memcpy(&readBits, &readBack, sizeof readBits);
  EXPECT_EQ(readBits, bits);
  volatile float scale = 1048576.0f; // 2^20
#if defined(__x86_64__) || defined(__i386__)
  // Denormals-are-zero is off: the input still counts in arithmetic, and scaled up it gives
  // a normal number, not zero.
  EXPECT_EQ(std::fpclassify(readBack), FP_SUBNORMAL);
  EXPECT_EQ(input * scale, std::ldexp(denormal, 20));
  EXPECT_NE(input * scale, 0.0f);
#else
  // ARM's flush-to-zero mode has no separate switch for inputs: arithmetic reads a denormal
  // input as zero.
  EXPECT_EQ(input * scale, 0.0f);
#endif
}

TEST(FlushToZero, IsOnBeforeMain) {
#if defined(__x86_64__) || defined(__i386__)
  EXPECT_EQ(_mm_getcsr() & _MM_FLUSH_ZERO_MASK, _MM_FLUSH_ZERO_ON);
  EXPECT_EQ(_mm_getcsr() & 0x0040u, 0u); // DAZ
#elif defined(__arm__)
  unsigned fpscr;
  asm volatile("vmrs %0, fpscr" : "=r"(fpscr));
  EXPECT_NE(fpscr & (1u << 24), 0u); // FZ
#endif
  checkFlushToZero();
}

TEST(FlushToZero, IsInheritedByThreads) { std::thread(checkFlushToZero).join(); }

} // namespace

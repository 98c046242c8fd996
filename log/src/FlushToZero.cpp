// Linked into every program as an object file, so this initialiser runs before main and
// every thread created afterwards inherits the setting.
//
// Flush-to-zero: denormal results become zero, which keeps filters that decay towards
// silence from dropping into the slow denormal path. On x86 denormals-are-zero stays off, so
// denormal inputs still count in arithmetic there; ARM's FZ bit has no such split and reads
// them as zero too.

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

namespace {

void enableFlushToZero() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  _MM_SET_FLUSH_ZERO_MODE(_MM_FLUSH_ZERO_ON); // MXCSR bit 15; DAZ (bit 6) untouched
#elif defined(__arm__)
  // FPSCR bit 24 (FZ). The compiler does not model FPSCR, hence volatile: it must neither
  // drop nor move these.
  unsigned fpscr;
  asm volatile("vmrs %0, fpscr" : "=r"(fpscr));
  fpscr |= 1u << 24;
  asm volatile("vmsr fpscr, %0" : : "r"(fpscr));
#elif defined(__aarch64__)
  unsigned long fpcr;
  asm volatile("mrs %0, fpcr" : "=r"(fpcr));
  fpcr |= 1ul << 24;
  asm volatile("msr fpcr, %0" : : "r"(fpcr));
#else
#error "flush-to-zero is not implemented for this processor"
#endif
}

[[maybe_unused]] const bool flushToZeroEnabled = (enableFlushToZero(), true);

} // namespace

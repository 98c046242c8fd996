// The packet path (AddAudio, GetAudio, AvailableFrames) must not touch the heap once running:
// this binary replaces the global allocation functions and counts the calls made on the
// measuring thread (the library's own threads may allocate as they like).
#include "engine/AudioEngine.h"
#include "engine/CreateProcessingInstance.h"

#include "BareEngine.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

namespace {

thread_local bool tCounting = false;
thread_local std::size_t tAllocations = 0;

void *Allocate(std::size_t size, std::size_t alignment) {
  if (tCounting) {
    ++tAllocations;
  }
  if (size == 0) {
    size = 1;
  }
  void *memory = nullptr;
  if (alignment <= alignof(std::max_align_t)) {
    memory = std::malloc(size);
  } else if (posix_memalign(&memory, alignment, size) != 0) {
    memory = nullptr;
  }
  return memory;
}

void *AllocateOrThrow(std::size_t size, std::size_t alignment) {
  void *memory = Allocate(size, alignment);
  if (memory == nullptr) {
    throw std::bad_alloc();
  }
  return memory;
}

} // namespace

void *operator new(std::size_t size) { return AllocateOrThrow(size, 0); }
void *operator new[](std::size_t size) { return AllocateOrThrow(size, 0); }
void *operator new(std::size_t size, std::align_val_t alignment) {
  return AllocateOrThrow(size, static_cast<std::size_t>(alignment));
}
void *operator new[](std::size_t size, std::align_val_t alignment) {
  return AllocateOrThrow(size, static_cast<std::size_t>(alignment));
}
void *operator new(std::size_t size, const std::nothrow_t &) noexcept { return Allocate(size, 0); }
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept {
  return Allocate(size, 0);
}
void operator delete(void *memory) noexcept { std::free(memory); }
void operator delete[](void *memory) noexcept { std::free(memory); }
void operator delete(void *memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void *memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void *memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void *memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete(void *memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void *memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }

namespace {

using enginetest::BareEngine;

TEST(PacketPathAllocationTest, AddAndGetAudioAllocateNothing) {
  enginetest::TempDir store;
  InstanceParams params;
  params.storePath = store.Path();
  params.storageReadOnly = true;
  BareEngine engine([&](std::uint32_t hint) { return CreateProcessingInstance(params, hint); });
  engine.RequestInstance(64);
  engine.WaitInstance();
  ASSERT_TRUE(engine.Instance());

  // 100-frame packets of 24-bit stereo against 64-frame chunks: both rings and the
  // conversions are in use on every packet.
  std::vector<std::uint8_t> packet(100 * 6, 0x11);
  std::vector<std::uint8_t> out(100 * 6);
  const auto runPackets = [&](int count) {
    unsigned sentOut = 0;
    for (int i = 0; i < count; ++i) {
      if (engine.AddAudio(packet.data(), 100, SAMPLE_FORMAT_S24_BE, false) != 0) {
        return 0u;
      }
      while (engine.AvailableFrames() >= 100) {
        sentOut += engine.GetAudio(out.data(), 100, SAMPLE_FORMAT_S24_BE, false);
      }
    }
    return sentOut;
  };
  ASSERT_GT(runPackets(10), 0u); // warm-up

  tCounting = true;
  const unsigned framesOut = runPackets(1000);
  tCounting = false;
  EXPECT_EQ(framesOut, 100000u);
  EXPECT_EQ(tAllocations, 0u);
}

TEST(PacketPathAllocationTest, CounterSeesAllocations) {
  tCounting = true;
  auto probe = std::make_unique<std::vector<int>>(100);
  tCounting = false;
  EXPECT_GE(tAllocations, 2u);
  tAllocations = 0;
}

} // namespace

// The packet path (AddAudio, GetAudio, AvailableFrames) must not touch the heap once running:
// this binary replaces the global allocation functions and counts the calls made on the
// measuring thread (the library's own threads may allocate as they like).
#include "engine/AudioEngine.h"
#include "engine/CreateProcessingInstance.h"

#include "BareEngine.h"
#include "testsupport/CountingAllocator.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace {

using namespace engine;

using enginetest::BareEngine;

TEST(PacketPathAllocationTest, AddAndGetAudioAllocateNothing) {
  testsupport::TempDir store;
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

  testsupport::CountAllocations counter;
  const unsigned framesOut = runPackets(1000);
  EXPECT_EQ(framesOut, 100000u);
  EXPECT_EQ(counter.Count(), 0u);
}

TEST(PacketPathAllocationTest, CounterSeesAllocations) {
  testsupport::CountAllocations counter;
  auto probe = std::make_unique<std::vector<int>>(100);
  EXPECT_GE(counter.Count(), 2u);
}

} // namespace

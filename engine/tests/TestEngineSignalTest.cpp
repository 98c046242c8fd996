/*
 * Checks the block generator behind the engine's test mode: Generate drives a TestSignal the way
 * the engine loop does (fill a block, keep it, advance) until the signal's own block time reaches
 * a limit. Each test then inspects the kept stereo blocks for one signal type: types -1, 0 and 5
 * give a 1 kHz sine, 1 gives sine then silence, 2 a single opposite impulse, 3 the lookahead table
 * and 4 random samples.
 */
#include "engine/TestSignal.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <vector>

namespace {

using namespace engine;

using Block = std::array<float, 2 * TestSignal::kBlockFrames>;

// Blocks generated while the block time stays below the given seconds, as the engine runs.
std::vector<Block> Generate(int type, float seconds) {
  TestSignal signal(type);
  std::vector<Block> blocks;
  // The time is read before each fill, so a limit of zero or below yields no block, and a block is
  // kept whenever its start time lies below the limit.
  while (signal.Time() < seconds) {
    Block block;
    signal.Fill(block.data());
    blocks.push_back(block);
    signal.Advance();
  }
  return blocks;
}

bool Silent(const Block &block) {
  for (float sample : block) {
    if (sample != 0.0f) {
      return false;
    }
  }
  return true;
}

TEST(TestSignalTest, BlockTimeIsSummedInSinglePrecision) {
  // 750 blocks per second matches 64-frame blocks at 48 kHz (48000 / 64 = 750).
  EXPECT_EQ(Generate(0, 1.0f).size(), 750u);
  // Ten seconds overshoot by one block because the float sum lags behind.
  EXPECT_EQ(Generate(0, 10.0f).size(), 7501u);
  EXPECT_TRUE(Generate(0, 0.0f).empty());
  EXPECT_TRUE(Generate(0, -3.0f).empty());
}

TEST(TestSignalTest, SineIsOneKilohertzOnBothChannelsAcrossBlocks) {
  for (int type : {-1, 0, 5}) {
    // 0.01 s is 7.5 blocks at 750 per second: blocks 0 to 7 start below the limit, hence 8.
    const std::vector<Block> blocks = Generate(type, 0.01f);
    ASSERT_EQ(blocks.size(), 8u);
    for (std::size_t b = 0; b < blocks.size(); ++b) {
      for (unsigned k = 0; k < TestSignal::kBlockFrames; ++k) {
        // The phase comes from the absolute frame index, so a sine restarted at a block boundary
        // would fail here.
        const double seconds = (b * TestSignal::kBlockFrames + k) / 48000.0;
        const double expected = std::sin(2.0 * M_PI * 1000.0 * seconds);
        ASSERT_NEAR(blocks[b][2 * k], expected, 1e-3) << "type " << type << " block " << b;
        ASSERT_EQ(blocks[b][2 * k], blocks[b][2 * k + 1]);
      }
    }
  }
}

TEST(TestSignalTest, TypeOnePlaysSineFor749BlocksThenSilence) {
  const std::vector<Block> blocks = Generate(1, 2.0f);
  ASSERT_EQ(blocks.size(), 1500u);
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    ASSERT_EQ(Silent(blocks[b]), b >= 749) << "block " << b;
  }
}

TEST(TestSignalTest, TypeTwoIsOneOppositeImpulseAfterAboutASecond) {
  const std::vector<Block> blocks = Generate(2, 3.0f);
  int impulses = 0;
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    for (unsigned k = 0; k < TestSignal::kBlockFrames; ++k) {
      const float left = blocks[b][2 * k];
      const float right = blocks[b][2 * k + 1];
      // Frames with both channels at zero are skipped; any other frame counts as an impulse and
      // must sit at frame 0 of block 749, with +2 on the left and -2 on the right.
      if (left == 0.0f && right == 0.0f) {
        continue;
      }
      ++impulses;
      EXPECT_EQ(b, 749u);
      EXPECT_EQ(k, 0u);
      EXPECT_EQ(left, 2.0f);
      EXPECT_EQ(right, -2.0f);
    }
  }
  EXPECT_EQ(impulses, 1);
}

// The stream starts with the table and then repeats its last 49 entries for ever.
TEST(TestSignalTest, TypeThreeRepeatsTheLookaheadPattern) {
  TestSignal reference(3);
  const auto table = reference.LookaheadTable();
  const std::vector<Block> blocks = Generate(3, 0.2f);
  ASSERT_GT(blocks.size(), 100u);

  for (unsigned k = 0; k < TestSignal::kBlockFrames; ++k) {
    EXPECT_EQ(blocks[0][2 * k], -1.0f);
  }
  for (unsigned k = 0; k < TestSignal::kBlockFrames; ++k) {
    // Entries 7, 8 and 9 recur at 56, 57 and 58, which is 49 frames later, the length of the
    // repeating part.
    const float expected = k == 7 || k == 56   ? 1.11f
                           : k == 8 || k == 57 ? -1.11f
                           : k == 9 || k == 58 ? 1.0f
                                               : -1.0f;
    EXPECT_EQ(blocks[1][2 * k], expected) << "sample " << k;
  }
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    for (unsigned k = 0; k < TestSignal::kBlockFrames; ++k) {
      const std::size_t n = b * TestSignal::kBlockFrames + k;
      // Beyond the table, sample n reads entry 64 + (n - 64) mod 49; for example, n = 1000 would
      // read 64 + 936 mod 49 = 69.
      const float expected = n < table.size() ? table[n] : table[64 + (n - 64) % 49];
      ASSERT_EQ(blocks[b][2 * k], expected) << "sample " << n;
      ASSERT_EQ(blocks[b][2 * k + 1], expected);
    }
  }
}

TEST(TestSignalTest, TypeFourIsRandomInRangeWithIndependentChannels) {
  const std::vector<Block> blocks = Generate(4, 0.1f);
  int channelsDiffer = 0;
  for (const Block &block : blocks) {
    for (unsigned k = 0; k < TestSignal::kBlockFrames; ++k) {
      ASSERT_GE(block[2 * k], -1.0f);
      ASSERT_LT(block[2 * k], 1.0f);
      ASSERT_GE(block[2 * k + 1], -1.0f);
      ASSERT_LT(block[2 * k + 1], 1.0f);
      // Counts frames whose two channels differ; more than nine tenths must differ, which rules
      // out one value copied to both channels.
      channelsDiffer += block[2 * k] != block[2 * k + 1];
    }
  }
  EXPECT_GT(channelsDiffer, static_cast<int>(blocks.size() * TestSignal::kBlockFrames * 9 / 10));
  EXPECT_NE(blocks[0], blocks[1]);
}

} // namespace

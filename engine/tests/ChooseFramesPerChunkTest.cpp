/*
 * Runs ChooseFramesPerChunk over a table of cases, each with a fake size list, and checks four
 * things: the chosen size, the exact INFO lines in order, the total number of captured lines, and
 * how often the list was read. Each case copies its sizes into gSizes, adds the terminating 0 and
 * resets gReads, so no case sees the state of the one before.
 */
#include "engine/CreateProcessingInstance.h"

#include "testsupport/LogCapture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace engine;

using testsupport::LogCapture;

// The list the fake library offers, ending in 0, and how often it was read.
std::vector<unsigned> gSizes;
// Expected to be 1 after a nonzero target and 0 after target 0. The hint0 case thereby shows that
// a zero target never consults the list.
int gReads = 0;

// Returns a pointer into gSizes. It is valid only until the next case reassigns gSizes.
const unsigned *FakeSizes() {
  ++gReads;
  return gSizes.data();
}

struct ChunkCase {
  const char *name;
  std::vector<unsigned> sizes; // without the final 0
  unsigned target;
  unsigned chosen;
  std::vector<std::string> lines; // INFO lines, in order
};

class ChooseFramesPerChunkTest : public testing::TestWithParam<ChunkCase> {};

TEST_P(ChooseFramesPerChunkTest, ChoosesAndSaysWhy) {
  const ChunkCase &c = GetParam();
  gSizes = c.sizes;
  // The 0 ends the list for the chooser. Because cases store sizes without it, the emptyList case
  // hands over just {0}.
  gSizes.push_back(0);
  gReads = 0;
  LogCapture<0> log;

  EXPECT_EQ(ChooseFramesPerChunk(c.target, FakeSizes), c.chosen);
  EXPECT_EQ(log.Messages(plog::info), c.lines);
  EXPECT_EQ(log.Lines().size(), c.lines.size());
  EXPECT_EQ(gReads, c.target == 0 ? 0 : 1) << "the list is read only for a target";
}

// Logged whenever no offered size divides the target or is a multiple of it. The result is then
// 64, whether or not 64 is offered.
const std::vector<std::string> kNoRatio = {"Did not find a good frames per chunk ratio",
                                           "Using default frames per chunk=64"};

// Worked example, case divider: target 256 over {32, 64, 128, 512}. 32, 64 and 128 all divide 256,
// the walk stops at 512, and the last divider seen, 128, wins. Case multiple: target 48, 32 fits
// neither way, and 96 = 2 × 48 is taken.
INSTANTIATE_TEST_SUITE_P(
    Table, ChooseFramesPerChunkTest,
    testing::Values(
        ChunkCase{"hint0", {32, 64, 128}, 0, 64, {"Using default frames per chunk=64"}},
        ChunkCase{"exact", {32, 64, 128}, 64, 64, {"Selecting processing frames per chunk=64"}},
        ChunkCase{"divider",
                  {32, 64, 128, 512},
                  256,
                  128,
                  {"Selecting processing frames per chunk=128 (direct divider)"}},
        ChunkCase{"multiple",
                  {32, 96, 128},
                  48,
                  96,
                  {"Selecting processing frames per chunk=96 (direct multiple)"}},
        ChunkCase{"none", {64, 128}, 100, 64, kNoRatio},
        ChunkCase{"emptyList", {}, 256, 64, kNoRatio},
        // The default is taken even when the library does not offer it.
        ChunkCase{"defaultNotOffered", {96, 160}, 100, 64, kNoRatio},
        // In list order: the last divider before the walk stops, the first multiple.
        ChunkCase{"lastDividerWins",
                  {64, 32, 16, 512},
                  256,
                  16,
                  {"Selecting processing frames per chunk=16 (direct divider)"}},
        ChunkCase{"walkStopsAtFirstLarger",
                  {32, 300, 64},
                  128,
                  32,
                  {"Selecting processing frames per chunk=32 (direct divider)"}},
        ChunkCase{"firstMultipleWins",
                  {300, 200, 100},
                  50,
                  300,
                  {"Selecting processing frames per chunk=300 (direct multiple)"}}),
    [](const testing::TestParamInfo<ChunkCase> &info) { return info.param.name; });

} // namespace

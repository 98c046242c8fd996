// Raw mode of the built program: float32 stereo on standard input, the processed stream (or
// only an auxiliary output) on standard output.

#include "ProcessTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace rtpproctest;

class RawModeProcess : public testing::Test {
protected:
  // Runs rtpproc -r on the samples with the extra options; gives its standard output.
  std::string Run(const std::vector<float> &samples, const std::vector<std::string> &options,
                  int expectedCode = 0) {
    WriteFloats(dir.File("in.f32"), samples);
    ChildOptions child;
    child.argv = {kRtpproc, "-r", "-D", dir.Path(), "-j", std::to_string(FreeTcpPort())};
    child.argv.insert(child.argv.end(), options.begin(), options.end());
    child.stdinPath = dir.File("in.f32");
    child.stdoutPath = dir.File("out.f32");
    const Finished end = RunToEnd(child);
    EXPECT_TRUE(end.status.exited);
    EXPECT_EQ(end.status.code, expectedCode) << end.err;
    err = end.err;
    return ReadFile(dir.File("out.f32"));
  }

  static std::string Bytes(const std::vector<float> &samples, std::size_t frames) {
    return std::string(reinterpret_cast<const char *>(samples.data()), frames * 8);
  }

  TempDir dir;
  std::string err;
};

// The library is transparent at its default settings; the half chunk at the end is dropped.
TEST_F(RawModeProcess, ProcessedStreamIsTheInputWithoutThePartialLastChunk) {
  const std::vector<float> samples = TestAudio(100 * 64 + 40);
  EXPECT_EQ(Run(samples, {}), Bytes(samples, 100 * 64));
  // A configured chunk cuts the stream the same way.
  EXPECT_EQ(Run(samples, {"-f", "128"}), Bytes(samples, 50 * 128));
}

TEST_F(RawModeProcess, AuxiliaryOutputReplacesTheMainOutput) {
  const std::vector<float> samples = TestAudio(10 * 64);
  const std::string up = Run(samples, {"-v", "-X", "out192k  trailing words"});
  ASSERT_EQ(up.size(), 4 * samples.size() * sizeof(float));
  std::vector<float> upsampled(up.size() / sizeof(float));
  std::memcpy(upsampled.data(), up.data(), up.size());
  for (std::size_t frame = 0; frame < samples.size() / 2; ++frame) {
    ASSERT_NEAR(upsampled[8 * frame + 6], samples[2 * frame], 1e-6f);
    ASSERT_NEAR(upsampled[8 * frame + 7], samples[2 * frame + 1], 1e-6f);
  }
  EXPECT_NE(err.find("Using auxiliary audio ouput out192k"), std::string::npos);
}

} // namespace

#include "engine/RawEngine.h"

#include "RawTestEnginesSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

namespace {

using enginetest::StreamInstanceFixture;
using Bytes = std::vector<unsigned char>;

// Two connected descriptors, closed on destruction (each end may be closed early).
class FdPair {
public:
  static FdPair Pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe failed");
    }
    return FdPair(fds);
  }
  // Each write arrives as one message, so the reader sees the sizes of the writes.
  static FdPair Messages() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
      throw std::runtime_error("socketpair failed");
    }
    return FdPair(fds);
  }
  FdPair(FdPair &&other) noexcept : read_(other.read_), write_(other.write_) {
    other.read_ = other.write_ = -1;
  }
  ~FdPair() {
    CloseRead();
    CloseWrite();
  }
  int Read() const { return read_; }
  int Write() const { return write_; }
  void CloseRead() { Close(read_); }
  void CloseWrite() { Close(write_); }

private:
  explicit FdPair(const int fds[2]) : read_(fds[0]), write_(fds[1]) {}
  static void Close(int &fd) {
    if (fd >= 0) {
      close(fd);
      fd = -1;
    }
  }
  int read_;
  int write_;
};

Bytes RandomAudio(std::size_t frames) {
  std::mt19937 random(1234);
  std::uniform_real_distribution<float> level(-0.9f, 0.9f);
  std::vector<float> samples(2 * frames);
  for (float &sample : samples) {
    sample = level(random);
  }
  Bytes bytes(samples.size() * sizeof(float));
  std::memcpy(bytes.data(), samples.data(), bytes.size());
  return bytes;
}

// Writes the whole input into the pipe (it must fit) and closes it: the engine sees its end.
void Feed(FdPair &input, const Bytes &bytes) {
  ASSERT_EQ(write(input.Write(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  input.CloseWrite();
}

// Every message waiting on a message socket whose writer has closed.
std::vector<Bytes> ReceiveMessages(FdPair &output) {
  output.CloseWrite();
  std::vector<Bytes> messages;
  Bytes buffer(1 << 16);
  ssize_t n = 0;
  while ((n = read(output.Read(), buffer.data(), buffer.size())) > 0) {
    messages.emplace_back(buffer.begin(), buffer.begin() + n);
  }
  return messages;
}

Bytes Join(const std::vector<Bytes> &messages) {
  Bytes all;
  for (const Bytes &message : messages) {
    all.insert(all.end(), message.begin(), message.end());
  }
  return all;
}

class RawEngineTest : public testing::Test, protected StreamInstanceFixture {
protected:
  QuitFlag quit{0};
};

// At the default settings the library passes audio unchanged, so what comes out is what went
// in, chunk by chunk, without the partial chunk at the end.
TEST_F(RawEngineTest, WritesTheProcessedStreamOneChunkPerWrite) {
  for (unsigned chunk : {64u, 128u}) {
    SCOPED_TRACE(chunk);
    RawEngine engine(Factory(chunk));
    ASSERT_TRUE(engine.Instance());
    const std::size_t chunkBytes = chunk * 8;
    const Bytes audio = RandomAudio(5 * chunk);
    Bytes input = audio;
    input.resize(input.size() + chunkBytes - 8); // one frame short of a sixth chunk

    FdPair in = FdPair::Pipe();
    FdPair out = FdPair::Messages();
    Feed(in, input);
    ASSERT_EQ(engine.SetFds(in.Read(), out.Write(), -1), 0);
    EXPECT_EQ(engine.Run(&quit), 0);

    const std::vector<Bytes> messages = ReceiveMessages(out);
    ASSERT_EQ(messages.size(), 5u);
    for (const Bytes &message : messages) {
      EXPECT_EQ(message.size(), chunkBytes);
    }
    EXPECT_EQ(Join(messages), audio);
  }
}

TEST_F(RawEngineTest, AuxiliaryOutputAloneGoesToItsDescriptor) {
  RawEngine engine(Factory(0, "out192k"));
  ASSERT_TRUE(engine.Instance());
  ASSERT_NE(auxBuffer, nullptr);
  ASSERT_EQ(auxFloats, 64u * 2 * 4);
  const Bytes audio = RandomAudio(4 * 64);

  FdPair in = FdPair::Pipe();
  FdPair aux = FdPair::Messages();
  Feed(in, audio);
  ASSERT_EQ(engine.SetFds(in.Read(), -1, aux.Write()), 0);
  engine.SetAuxOutput(auxBuffer, auxFloats);
  EXPECT_EQ(engine.Run(&quit), 0);

  const std::vector<Bytes> messages = ReceiveMessages(aux);
  ASSERT_EQ(messages.size(), 4u);
  for (const Bytes &message : messages) {
    EXPECT_EQ(message.size(), auxFloats * sizeof(float));
  }
  // Four frames at 192 kHz per input frame, the fourth landing on the processed frame.
  const Bytes joined = Join(messages);
  std::vector<float> upsampled(joined.size() / sizeof(float));
  std::memcpy(upsampled.data(), joined.data(), joined.size());
  std::vector<float> original(audio.size() / sizeof(float));
  std::memcpy(original.data(), audio.data(), audio.size());
  for (std::size_t frame = 0; frame < original.size() / 2; ++frame) {
    ASSERT_NEAR(upsampled[8 * frame + 6], original[2 * frame], 1e-6f) << frame;
    ASSERT_NEAR(upsampled[8 * frame + 7], original[2 * frame + 1], 1e-6f) << frame;
  }
}

// A reader takes frames: a chunk that went out only in part would shift every later frame.
// The output holds half a chunk and never blocks, so the first chunk always goes out in
// pieces; a later chunk that meets a full output gets nothing out and is dropped whole.
TEST_F(RawEngineTest, ChunksLeaveWholeOrNotAtAll) {
  constexpr unsigned kChunk = 1024;
  constexpr std::size_t kChunkBytes = kChunk * 8;
  RawEngine engine(Factory(kChunk));
  ASSERT_TRUE(engine.Instance());
  const Bytes audio = RandomAudio(8 * kChunk);

  FdPair in = FdPair::Pipe();
  FdPair out = FdPair::Pipe();
  ASSERT_GE(fcntl(out.Write(), F_SETPIPE_SZ, 4096), 4096);
  ASSERT_LT(fcntl(out.Write(), F_GETPIPE_SZ), static_cast<int>(kChunkBytes));
  ASSERT_EQ(fcntl(out.Write(), F_SETFL, O_NONBLOCK), 0);
  Bytes received;
  std::thread reader([&] {
    unsigned char buffer[1000];
    ssize_t n = 0;
    while ((n = read(out.Read(), buffer, sizeof buffer)) > 0) {
      received.insert(received.end(), buffer, buffer + n);
    }
  });

  Feed(in, audio);
  ASSERT_EQ(engine.SetFds(in.Read(), out.Write(), -1), 0);
  EXPECT_EQ(engine.Run(&quit), 0);
  out.CloseWrite();
  reader.join();

  ASSERT_EQ(received.size() % kChunkBytes, 0u);
  const std::size_t whole = received.size() / kChunkBytes;
  ASSERT_GE(whole, 1u);
  std::size_t next = 0;
  for (std::size_t r = 0; r < whole; ++r) {
    const auto piece = received.begin() + r * kChunkBytes;
    while (next < 8 &&
           !std::equal(piece, piece + kChunkBytes, audio.begin() + next * kChunkBytes)) {
      ++next;
    }
    ASSERT_LT(next, 8u) << "received chunk " << r << " is not an input chunk in order";
    EXPECT_EQ(r == 0, next == 0);
    ++next;
  }
  EXPECT_EQ(realtime.Messages(plog::error),
            std::vector<std::string>(8 - whole, "Failed to write audio output"));
}

TEST_F(RawEngineTest, FailedWritesAreLoggedAndProcessingGoesOn) {
  RawEngine engine(Factory());
  ASSERT_TRUE(engine.Instance());
  FdPair in = FdPair::Pipe();
  Feed(in, RandomAudio(3 * 64));
  const int readOnly = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(readOnly, 0);
  ASSERT_EQ(engine.SetFds(in.Read(), readOnly, -1), 0);
  EXPECT_EQ(engine.Run(&quit), 0);
  close(readOnly);
  EXPECT_EQ(realtime.Messages(plog::error),
            std::vector<std::string>(3, "Failed to write audio output"));
}

TEST_F(RawEngineTest, QuitBeforeRunReadsNothing) {
  RawEngine engine(Factory());
  FdPair in = FdPair::Pipe();
  FdPair out = FdPair::Messages();
  Feed(in, RandomAudio(64));
  ASSERT_EQ(engine.SetFds(in.Read(), out.Write(), -1), 0);
  quit = 1;
  EXPECT_EQ(engine.Run(&quit), 0);
  int waiting = 0;
  ASSERT_EQ(ioctl(in.Read(), FIONREAD, &waiting), 0);
  EXPECT_EQ(waiting, 64 * 8);
  EXPECT_TRUE(ReceiveMessages(out).empty());
}

// A non-blocking input without data keeps the loop spinning until the flag arrives.
TEST_F(RawEngineTest, QuitFromAnotherThreadEndsAnIdleNonBlockingRead) {
  RawEngine engine(Factory());
  FdPair in = FdPair::Pipe();
  ASSERT_EQ(fcntl(in.Read(), F_SETFL, O_NONBLOCK), 0);
  ASSERT_EQ(engine.SetFds(in.Read(), -1, -1), 0);
  std::thread stopper([&] { SetQuit(quit); });
  EXPECT_EQ(engine.Run(&quit), 0);
  stopper.join();
}

TEST_F(RawEngineTest, ReadErrorEndsTheRun) {
  RawEngine engine(Factory());
  ASSERT_EQ(engine.SetFds(-1, -1, -1), 0);
  EXPECT_EQ(engine.Run(&quit), 0);
}

TEST_F(RawEngineTest, WithoutInstanceItSaysSoAndDoesNotRun) {
  RawEngine engine([](std::uint32_t) { return std::shared_ptr<ProcessingInstance>(); });
  EXPECT_FALSE(engine.Instance());
  EXPECT_EQ(console.Messages(plog::error), std::vector<std::string>{"Failed to create instance"});
  EXPECT_EQ(engine.Run(&quit), -1);
}

} // namespace

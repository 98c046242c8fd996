#include "engine/RawEngine.h"

#include "RawTestEnginesSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <numeric>
#include <random>
#include <thread>
#include <vector>

namespace {

using namespace engine;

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

// Everything read from a descriptor, collected on a thread of its own until every writer has
// closed it. Take must only be called once the writers are closed.
class Collector {
public:
  explicit Collector(int fd) : thread_([this, fd] { Collect(fd); }) {}
  ~Collector() {
    if (thread_.joinable()) {
      thread_.join();
    }
  }
  // Waits until at least size bytes are in; false if they have not come after half a minute,
  // which only keeps a broken engine from hanging the test.
  bool WaitFor(std::size_t size) {
    std::unique_lock lock(mutex_);
    return grown_.wait_for(lock, std::chrono::seconds(30), [&] { return bytes_.size() >= size; });
  }
  std::size_t Size() {
    std::lock_guard lock(mutex_);
    return bytes_.size();
  }
  Bytes Take() {
    thread_.join();
    return bytes_;
  }

private:
  void Collect(int fd) {
    unsigned char buffer[4096];
    ssize_t n = 0;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) {
      std::lock_guard lock(mutex_);
      bytes_.insert(bytes_.end(), buffer, buffer + n);
      grown_.notify_all();
    }
  }
  std::mutex mutex_;
  std::condition_variable grown_;
  Bytes bytes_;
  std::thread thread_; // last, so that it starts once the rest is in place
};

bool WriteAll(int fd, const unsigned char *data, std::size_t bytes) {
  while (bytes > 0) {
    const ssize_t n = write(fd, data, bytes);
    if (n <= 0) {
      return false;
    }
    data += n;
    bytes -= static_cast<std::size_t>(n);
  }
  return true;
}

// Every input frame reappears as the last of its four 192 kHz frames in the auxiliary output
// (within rounding), so a chunk's auxiliary floats cannot be another chunk's. The same check
// as in AuxiliaryOutputAloneGoesToItsDescriptor, which is left as it was.
void ExpectUpsampledFrom(const Bytes &aux, const Bytes &audio) {
  ASSERT_EQ(aux.size(), 4 * audio.size());
  std::vector<float> upsampled(aux.size() / sizeof(float));
  std::memcpy(upsampled.data(), aux.data(), aux.size());
  std::vector<float> original(audio.size() / sizeof(float));
  std::memcpy(original.data(), audio.data(), audio.size());
  for (std::size_t frame = 0; frame < original.size() / 2; ++frame) {
    ASSERT_NEAR(upsampled[8 * frame + 6], original[2 * frame], 1e-6f) << frame;
    ASSERT_NEAR(upsampled[8 * frame + 7], original[2 * frame + 1], 1e-6f) << frame;
  }
}

// A live producer writes pieces of odd sizes, some larger than many chunks, and keeps its end
// open: each chunk it completes must come out on both outputs before it writes more, so the
// engine must not wait to fill a batch. In the end both outputs hold every complete chunk in
// order, byte-exact, and the partial chunk left when the producer stops is dropped.
TEST_F(RawEngineTest, OddPiecesFromALiveProducerComeOutAsTheyComplete) {
  constexpr std::size_t kChunkBytes = 64 * 8;
  constexpr std::size_t kAuxPerMain = 4;
  RawEngine engine(Factory(0, "out192k"));
  ASSERT_TRUE(engine.Instance());
  ASSERT_EQ(auxFloats * sizeof(float), kAuxPerMain * kChunkBytes);
  const std::vector<std::size_t> pieces{700, 324, 1,   511,    12, 1536, 100,
                                        513, 3,   999, 200005, 7,  4095, 300};
  const std::size_t total = std::accumulate(pieces.begin(), pieces.end(), std::size_t{0});
  Bytes input = RandomAudio(total / 8 + 1);
  input.resize(total);
  const std::size_t complete = total / kChunkBytes * kChunkBytes;
  ASSERT_NE(complete, total);

  FdPair in = FdPair::Pipe();
  FdPair out = FdPair::Pipe();
  FdPair aux = FdPair::Pipe();
  ASSERT_EQ(engine.SetFds(in.Read(), out.Write(), aux.Write()), 0);
  engine.SetAuxOutput(auxBuffer, auxFloats);
  Collector main(out.Read());
  Collector side(aux.Read());
  std::thread producer([&] {
    std::size_t sent = 0;
    for (const std::size_t piece : pieces) {
      if (!WriteAll(in.Write(), input.data() + sent, piece)) {
        ADD_FAILURE() << "input write failed after " << sent << " bytes";
        break;
      }
      sent += piece;
      const std::size_t done = sent / kChunkBytes * kChunkBytes;
      if (!main.WaitFor(done) || !side.WaitFor(kAuxPerMain * done)) {
        ADD_FAILURE() << "the chunks of the first " << sent << " bytes did not come out";
        break;
      }
      EXPECT_EQ(main.Size(), done);
      EXPECT_EQ(side.Size(), kAuxPerMain * done);
    }
    in.CloseWrite();
  });
  EXPECT_EQ(engine.Run(&quit), 0);
  producer.join();
  out.CloseWrite();
  aux.CloseWrite();

  const Bytes processed = main.Take();
  EXPECT_TRUE(processed == Bytes(input.begin(), input.begin() + complete));
  ExpectUpsampledFrom(side.Take(), Bytes(input.begin(), input.begin() + complete));
  EXPECT_TRUE(realtime.Messages(plog::error).empty());
}

// Where a read takes one message and cuts off what does not fit, each read still asks for
// just the rest of the chunk it fills, so what is kept of each message stays the same.
TEST_F(RawEngineTest, MessageInputIsReadAChunkAtATime) {
  constexpr std::size_t kChunkBytes = 64 * 8;
  RawEngine engine(Factory());
  ASSERT_TRUE(engine.Instance());
  const std::vector<std::size_t> messages{700, 300, 300, 512};
  Bytes audio = RandomAudio(1812 / 8 + 1);
  audio.resize(1812);
  FdPair in = FdPair::Messages();
  std::size_t at = 0;
  for (const std::size_t size : messages) {
    ASSERT_EQ(write(in.Write(), audio.data() + at, size), static_cast<ssize_t>(size));
    at += size;
  }
  in.CloseWrite();
  FdPair out = FdPair::Pipe();
  ASSERT_EQ(engine.SetFds(in.Read(), out.Write(), -1), 0);
  EXPECT_EQ(engine.Run(&quit), 0);
  out.CloseWrite();

  // 512 of the first message; the second and 212 of the third; the fourth.
  Bytes expected(audio.begin(), audio.begin() + kChunkBytes);
  expected.insert(expected.end(), audio.begin() + 700, audio.begin() + 700 + kChunkBytes);
  expected.insert(expected.end(), audio.begin() + 1300, audio.end());
  Bytes received(4 * kChunkBytes);
  ASSERT_EQ(read(out.Read(), received.data(), received.size()),
            static_cast<ssize_t>(expected.size()));
  received.resize(expected.size());
  EXPECT_TRUE(received == expected);
}

} // namespace

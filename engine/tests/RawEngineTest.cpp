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
#include <csignal>
#include <cstring>
#include <functional>
#include <future>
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

// Bytes waiting to be read on a pipe.
int Waiting(int fd) {
  int waiting = -1;
  return ioctl(fd, FIONREAD, &waiting) == 0 ? waiting : -1;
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

// Every input frame reappears as the last of its four 192 kHz frames in the auxiliary output
// (within rounding), so a chunk's auxiliary floats cannot be another chunk's.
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
  ExpectUpsampledFrom(Join(messages), audio);
}

// A reader takes frames: a chunk that went out only in part would shift every later frame.
// The output holds half a chunk and never blocks: each chunk goes out in pieces as the reader
// makes room, none is dropped, and nothing is logged.
TEST_F(RawEngineTest, AFullOutputIsWaitedForAndEveryChunkLeavesWhole) {
  constexpr unsigned kChunk = 1024;
  RawEngine engine(Factory(kChunk));
  ASSERT_TRUE(engine.Instance());
  const Bytes audio = RandomAudio(8 * kChunk);

  FdPair in = FdPair::Pipe();
  FdPair out = FdPair::Pipe();
  ASSERT_GE(fcntl(out.Write(), F_SETPIPE_SZ, 4096), 4096);
  ASSERT_LT(fcntl(out.Write(), F_GETPIPE_SZ), static_cast<int>(kChunk * 8));
  ASSERT_EQ(fcntl(out.Write(), F_SETFL, O_NONBLOCK), 0);
  Collector reader(out.Read());
  Feed(in, audio);
  ASSERT_EQ(engine.SetFds(in.Read(), out.Write(), -1), 0);
  EXPECT_EQ(engine.Run(&quit), 0);
  out.CloseWrite();
  EXPECT_TRUE(reader.Take() == audio);
  EXPECT_TRUE(realtime.Messages(plog::error).empty());
}

// An output that fails for good (a descriptor not open for writing, a full disk, a pipe or a
// socket whose reader has gone) ends the run after one line, however much input is left.
TEST_F(RawEngineTest, AnOutputThatFailsEndsTheRunWithOneLine) {
  signal(SIGPIPE, SIG_IGN); // as rtpproc has it: a closed pipe is an error, not the end
  struct Case {
    const char *name;
    std::function<int(std::vector<int> &)> open;
  };
  const Case cases[] = {
      {"read-only descriptor",
       [](std::vector<int> &fds) {
         fds.push_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
         return fds.back();
       }},
      {"full disk",
       [](std::vector<int> &fds) {
         fds.push_back(open("/dev/full", O_WRONLY | O_CLOEXEC));
         return fds.back();
       }},
      {"pipe without reader",
       [](std::vector<int> &fds) {
         int p[2];
         if (pipe2(p, O_CLOEXEC) != 0) {
           return -1;
         }
         close(p[0]);
         fds.push_back(p[1]);
         return p[1];
       }},
      {"socket without reader",
       [](std::vector<int> &fds) {
         int p[2];
         if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, p) != 0) {
           return -1;
         }
         close(p[0]);
         fds.push_back(p[1]);
         return p[1];
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    realtime.Clear();
    RawEngine engine(Factory());
    ASSERT_TRUE(engine.Instance());
    std::vector<int> fds;
    const int output = c.open(fds);
    ASSERT_GE(output, 0);
    FdPair in = FdPair::Pipe();
    Feed(in, RandomAudio(100 * 64));
    ASSERT_EQ(engine.SetFds(in.Read(), output, -1), 0);
    EXPECT_EQ(engine.Run(&quit), -1);
    EXPECT_EQ(realtime.Messages(plog::error),
              std::vector<std::string>{"Failed to write audio output"});
    for (const int fd : fds) {
      close(fd);
    }
  }
}

// Quit while the output's reader takes nothing: the wait for the output sees the flag within
// a second, whichever thread sets it, without any signal to interrupt a write.
TEST_F(RawEngineTest, QuitWhileTheOutputIsBlockedOnAFullPipeReturns) {
  signal(SIGPIPE, SIG_IGN);
  RawEngine engine(Factory());
  ASSERT_TRUE(engine.Instance());
  FdPair in = FdPair::Pipe();
  FdPair out = FdPair::Pipe();
  // Fill the output pipe, then give it back its blocking mode.
  ASSERT_EQ(fcntl(out.Write(), F_SETFL, O_NONBLOCK), 0);
  const Bytes filler(4096, 0);
  while (write(out.Write(), filler.data(), filler.size()) > 0) {
  }
  ASSERT_EQ(fcntl(out.Write(), F_SETFL, 0), 0);
  Feed(in, RandomAudio(64 * 64));
  ASSERT_EQ(engine.SetFds(in.Read(), out.Write(), -1), 0);
  std::promise<int> ran;
  std::future<int> result = ran.get_future();
  std::thread runner([&] { ran.set_value(engine.Run(&quit)); });

  // Once the input is taken, the engine has nothing left to do but wait for the output.
  for (int i = 0; i < 30000 && Waiting(in.Read()) > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(Waiting(in.Read()), 0) << "the engine never read its input";
  SetQuit(quit);
  const bool returned = result.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  EXPECT_TRUE(returned) << "Run did not see the quit flag while its output was full";
  if (!returned) {
    out.CloseRead(); // the write fails then, and Run ends
  }
  runner.join();
  if (returned) {
    EXPECT_EQ(result.get(), 0);
  }
}

TEST_F(RawEngineTest, QuitBeforeRunReadsNothing) {
  RawEngine engine(Factory());
  FdPair in = FdPair::Pipe();
  FdPair out = FdPair::Messages();
  Feed(in, RandomAudio(64));
  ASSERT_EQ(engine.SetFds(in.Read(), out.Write(), -1), 0);
  quit = 1;
  EXPECT_EQ(engine.Run(&quit), 0);
  EXPECT_EQ(Waiting(in.Read()), 64 * 8);
  EXPECT_TRUE(ReceiveMessages(out).empty());
}

// A non-blocking input without data is waited on (not read again and again) until the flag
// arrives.
TEST_F(RawEngineTest, QuitFromAnotherThreadEndsAnIdleNonBlockingRead) {
  RawEngine engine(Factory());
  FdPair in = FdPair::Pipe();
  ASSERT_EQ(fcntl(in.Read(), F_SETFL, O_NONBLOCK), 0);
  ASSERT_EQ(engine.SetFds(in.Read(), -1, -1), 0);
  std::thread stopper([&] { SetQuit(quit); });
  EXPECT_EQ(engine.Run(&quit), 0);
  stopper.join();
}

TEST_F(RawEngineTest, ReadErrorEndsTheRunAsAFailure) {
  RawEngine engine(Factory());
  ASSERT_EQ(engine.SetFds(-1, -1, -1), 0);
  EXPECT_EQ(engine.Run(&quit), -1);
  const int writeOnly = open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writeOnly, 0);
  ASSERT_EQ(engine.SetFds(writeOnly, -1, -1), 0);
  EXPECT_EQ(engine.Run(&quit), -1);
  close(writeOnly);
  EXPECT_EQ(realtime.Messages(plog::error),
            std::vector<std::string>(2, "Failed to read audio input"));
}

TEST_F(RawEngineTest, WithoutInstanceItSaysSoAndDoesNotRun) {
  RawEngine engine([](std::uint32_t) { return std::shared_ptr<ProcessingInstance>(); });
  EXPECT_FALSE(engine.Instance());
  EXPECT_EQ(console.Messages(plog::error), std::vector<std::string>{"Failed to create instance"});
  EXPECT_EQ(engine.Run(&quit), -1);
}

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

// The built pwproc as a node of a real PipeWire daemon that each test starts for itself.
// Audio goes from a player node through pwproc to a recorder node (TestPeer.cpp), which
// records only stretches that the real-time graph ran without skipping a cycle, so that no
// verdict depends on how fast this machine is.

#include "PipeWireTestSupport.h"
#include "testsupport/FreePort.h"
#include "testsupport/Sockets.h"

#include "pwproc/EmbeddedIcons.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

namespace {

using namespace pwproctest;

constexpr const char *kNode = "TARNIX LUMATREK.ZT";

using testsupport::FreeTcpPort;

struct Frame {
  float left;
  float right;
  std::uint32_t quantum;
};

std::vector<Frame> ReadRecording(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<Frame> frames;
  Frame frame{};
  while (in.read(reinterpret_cast<char *>(&frame), sizeof frame)) {
    frames.push_back(frame);
  }
  return frames;
}

// The player's frame whose left sample is v; -1 for a value it never plays (silence).
long long PlayedFrame(float v) {
  const double scaled = static_cast<double>(v) * 2097152.0;
  return v > 0.0f ? static_cast<long long>(scaled) - 1 : -1;
}

// A recorded stretch is sample-exact at a constant delay when every frame is a frame the
// player played, on both channels, and all lie equally far back. Returns that delay in
// frames (the recorder's frame count less the player's, up to a constant of the two nodes'
// start), or nothing with the first frame that breaks it.
std::optional<long long> ConstantDelay(const std::vector<Frame> &frames, std::string &why) {
  std::optional<long long> delay;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const Frame &f = frames[i];
    const long long played = PlayedFrame(f.left);
    if (played < 0 || f.right != -f.left ||
        (delay && static_cast<long long>(i) - played != *delay)) {
      why = "frame " + std::to_string(i) + " of " + std::to_string(frames.size()) + ": " +
            std::to_string(f.left) + ", " + std::to_string(f.right);
      return std::nullopt;
    }
    delay = static_cast<long long>(i) - played;
  }
  return delay;
}

class PwprocEndToEnd : public testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(daemon.Ready()) << ReadFile(daemon.RuntimeDir() / "daemon.log");
  }
  // A test that failed half-way still lets pwproc end in order, so it removes its icon file.
  void TearDown() override {
    if (pwproc && pwproc->Pid() > 0) {
      pwproc->Signal(SIGTERM);
      pwproc->Wait();
    }
  }

  // pwproc with a store and a control port of its own; waits for its node and four ports.
  void StartPwproc(Environment env = {}) {
    jsonPort = FreeTcpPort();
    pwproc.emplace(
        Command({kPwproc, "-v", "-D", store.Path().string(), "-j", std::to_string(jsonPort)},
                daemon.Env(std::move(env))));
    ASSERT_TRUE(PollUntil([this] { return FindPorts(daemon.Dump(), kNode).Complete(); }))
        << pwproc->Stderr();
  }

  // The player feeds pwproc's inputs, pwproc's outputs feed the recorder.
  void LinkThroughPwproc() {
    NodePorts player, recorder;
    ASSERT_TRUE(PollUntil([&] {
      const nlohmann::json dump = daemon.Dump();
      player = FindPorts(dump, "pwproc-test-player");
      recorder = FindPorts(dump, "pwproc-test-recorder");
      return player.outFL >= 0 && player.outFR >= 0 && recorder.inFL >= 0 && recorder.inFR >= 0;
    }));
    const NodePorts node = FindPorts(daemon.Dump(), kNode);
    const std::pair<int, int> links[] = {{player.outFL, node.inFL},
                                         {player.outFR, node.inFR},
                                         {node.outFL, recorder.inFL},
                                         {node.outFR, recorder.inFR}};
    for (const auto &[out, in] : links) {
      ASSERT_TRUE(daemon.Tool({"pw-link", std::to_string(out), std::to_string(in)}))
          << out << " -> " << in;
    }
  }

  void StartPeer(const std::string &frames, const std::string &afterChange = "") {
    std::vector<std::string> argv{PWPROC_TEST_PEER, recording.File("rec"), frames};
    if (!afterChange.empty()) {
      argv.push_back(afterChange);
    }
    peer.emplace(Command(argv, daemon.Env()));
  }

  ExitStatus StopPwproc() {
    pwproc->Signal(SIGTERM);
    return pwproc->Wait();
  }

  PipeWireDaemon daemon;
  std::uint16_t jsonPort = 0;
  TempDir store;
  TempDir recording;
  std::optional<ChildProcess> pwproc;
  std::optional<ChildProcess> peer;
};

TEST_F(PwprocEndToEnd, NodeWithItsPropertiesAndPortsEndsInOrderOnSigterm) {
  StartPwproc();
  const nlohmann::json dump = daemon.Dump();
  const nlohmann::json *node = FindNode(dump, kNode);
  ASSERT_NE(node, nullptr);
  const nlohmann::json &props = (*node)["info"]["props"];
  EXPECT_EQ(props.value("media.type", ""), "Audio");
  EXPECT_EQ(props.value("media.category", ""), "Filter");
  EXPECT_EQ(props.value("media.role", ""), "DSP");
  EXPECT_EQ(props.value("application.name", ""), kNode);
  EXPECT_EQ(props.value("application.icon", ""), pwproc::EmbeddedIconIco);
  const std::string icon = props.value("application.icon-name", "");
  ASSERT_EQ(icon.rfind("/tmp/png", 0), 0u) << icon;
  EXPECT_TRUE(std::filesystem::exists(icon));

  const NodePorts ports = FindPorts(dump, kNode);
  int checked = 0;
  for (const nlohmann::json &object : dump) {
    if (object.value("type", "") != "PipeWire:Interface:Port" ||
        object["info"]["props"].value("node.id", -1) != ports.node) {
      continue;
    }
    const nlohmann::json &port = object["info"]["props"];
    SCOPED_TRACE(port.dump());
    const std::string name = port.value("port.name", "");
    EXPECT_TRUE(name == "FL" || name == "FR");
    EXPECT_EQ(port.value("audio.channel", ""), name);
    EXPECT_EQ(port.value("format.dsp", ""), "32 bit float mono audio");
    ++checked;
  }
  EXPECT_EQ(checked, 4);

  const ExitStatus status = StopPwproc();
  EXPECT_TRUE(status.exited);
  EXPECT_EQ(status.code, 0);
  const std::string &err = pwproc->Stderr();
  const std::size_t stopping = err.find(" VERB  MAIN stopping\n");
  ASSERT_NE(stopping, std::string::npos) << err;
  EXPECT_NE(err.find(" VERB  MAIN exiting now\n", stopping), std::string::npos) << err;
  EXPECT_FALSE(std::filesystem::exists(icon));
}

TEST_F(PwprocEndToEnd, SignalComesOutSampleExactAtAConstantDelay) {
  StartPwproc();
  StartPeer("48000");
  LinkThroughPwproc();
  ASSERT_TRUE(pwproc->AwaitStderr("INFO  Process frames = 1024\n")) << pwproc->Stderr();
  peer->Signal(SIGUSR1);
  const ExitStatus peerEnd = peer->Wait(std::chrono::seconds(120));
  ASSERT_TRUE(peerEnd.exited && peerEnd.code == 0) << peer->Stderr();

  const std::vector<Frame> frames = ReadRecording(recording.File("rec.1"));
  ASSERT_EQ(frames.size(), 48000u);
  std::string why;
  EXPECT_TRUE(ConstantDelay(frames, why)) << why;
  for (const Frame &frame : frames) {
    ASSERT_EQ(frame.quantum, 1024u);
  }
  EXPECT_EQ(StopPwproc().code, 0);
  // The instance of the 1024 quantum took the library's 1024 chunk.
  EXPECT_NE(pwproc->Stderr().find("Selecting processing frames per chunk=1024\n"),
            std::string::npos);
}

// The graph's quantum forced from 1024 to 2048 while audio flows: pwproc makes a new instance
// for 2048 and its output is sample-exact again after a gap. (What the gap holds, the held
// output and then silence for the dropped input, the core's tests show frame by frame.)
TEST_F(PwprocEndToEnd, ForcedQuantumChangeMakesANewInstanceAndStaysSampleExact) {
  StartPwproc();
  StartPeer("24000", "48000");
  LinkThroughPwproc();
  ASSERT_TRUE(pwproc->AwaitStderr("INFO  Process frames = 1024\n")) << pwproc->Stderr();
  peer->Signal(SIGUSR1);
  ASSERT_TRUE(peer->AwaitStderr("recorded\n", std::chrono::seconds(120)));
  ASSERT_TRUE(daemon.Tool({"pw-metadata", "-n", "settings", "0", "clock.force-quantum", "2048"}));
  ASSERT_TRUE(pwproc->AwaitStderr("INFO  Process frames = 2048\n", std::chrono::seconds(120)))
      << pwproc->Stderr();
  const ExitStatus peerEnd = peer->Wait(std::chrono::seconds(120));
  ASSERT_TRUE(peerEnd.exited && peerEnd.code == 0) << peer->Stderr();

  const std::vector<Frame> before = ReadRecording(recording.File("rec.1"));
  const std::vector<Frame> after = ReadRecording(recording.File("rec.2"));
  ASSERT_EQ(before.size(), 24000u);
  ASSERT_EQ(after.size(), 48000u);
  std::string why;
  EXPECT_TRUE(ConstantDelay(before, why)) << "before the change, " << why;
  EXPECT_TRUE(ConstantDelay(after, why)) << "after the change, " << why;
  EXPECT_EQ(before.front().quantum, 1024u);
  for (const Frame &frame : after) {
    ASSERT_EQ(frame.quantum, 2048u);
  }
  EXPECT_EQ(StopPwproc().code, 0);
  EXPECT_NE(pwproc->Stderr().find("Selecting processing frames per chunk=2048\n"),
            std::string::npos);
}

// A SIGTERM that comes after the handler is installed but before the main loop runs (here
// inside pw_init) ends the program in order, without a second signal.
TEST_F(PwprocEndToEnd, EarlySigtermStillEndsInOrder) {
  const std::string log = recording.File("shim.log");
  ChildProcess early(Command(
      {kPwproc, "-v", "-D", store.Path().string(), "-j", std::to_string(FreeTcpPort())},
      daemon.Env(WithShim({{"PWPROC_SHIM_SIGTERM_IN_PW_INIT", "1"}, {"PWPROC_SHIM_LOG", log}}))));
  const ExitStatus status = early.Wait(std::chrono::seconds(120));
  EXPECT_TRUE(status.exited);
  EXPECT_EQ(status.code, 0);
  const std::string &err = early.Stderr();
  const std::size_t stopping = err.find(" VERB  MAIN stopping\n");
  ASSERT_NE(stopping, std::string::npos) << err;
  EXPECT_NE(err.find(" VERB  MAIN exiting now\n", stopping), std::string::npos) << err;
  EXPECT_EQ(err.find("can't connect"), std::string::npos);
  const std::string notes = ReadFile(log);
  const std::size_t icon = notes.find("icon ");
  ASSERT_NE(icon, std::string::npos) << notes;
  const std::string path = notes.substr(icon + 5, notes.find('\n', icon) - icon - 5);
  EXPECT_FALSE(std::filesystem::exists(path)) << path;
}

// The daemon ends, in order or killed, while pwproc runs linked with its control port open:
// the node is gone for good, so pwproc says why, shuts down in order (its icon file goes)
// and ends with a failure for a supervisor to start it again.
class PwprocDaemonGone : public PwprocEndToEnd, public testing::WithParamInterface<int> {};

TEST_P(PwprocDaemonGone, EndsWithAFailureAndLeavesNoIconFile) {
  StartPwproc();
  const std::string icon =
      (*FindNode(daemon.Dump(), kNode))["info"]["props"].value("application.icon-name", "");
  ASSERT_EQ(icon.rfind("/tmp/png", 0), 0u) << icon;
  StartPeer("48000");
  LinkThroughPwproc();
  ASSERT_TRUE(pwproc->AwaitStderr("INFO  Process frames = 1024\n")) << pwproc->Stderr();
  ASSERT_TRUE(pwproc->AwaitStderr("JSON control port " + std::to_string(jsonPort) + " listening\n"))
      << pwproc->Stderr();
  EXPECT_TRUE(testsupport::TcpConnection(jsonPort).Connected());

  const ExitStatus daemonEnd = daemon.End(GetParam());
  // An expired safety limit ends the daemon by SIGKILL, which the SIGTERM case then sees.
  EXPECT_TRUE(daemonEnd.exited || daemonEnd.signal == GetParam());
  const ExitStatus status = pwproc->Wait();
  EXPECT_TRUE(status.exited) << "signal " << status.signal;
  EXPECT_EQ(status.code, 255);
  const std::string &err = pwproc->Stderr();
  const std::size_t lost = err.find(" ERROR PipeWire connection lost: ");
  ASSERT_NE(lost, std::string::npos) << err;
  const std::size_t stopping = err.find(" VERB  MAIN stopping\n", lost);
  ASSERT_NE(stopping, std::string::npos) << err;
  EXPECT_NE(err.find(" VERB  MAIN exiting now\n", stopping), std::string::npos) << err;
  EXPECT_FALSE(std::filesystem::exists(icon)) << icon;
}

INSTANTIATE_TEST_SUITE_P(DaemonSignals, PwprocDaemonGone, testing::Values(SIGTERM, SIGKILL),
                         [](const testing::TestParamInfo<int> &info) {
                           return std::string(sigabbrev_np(info.param));
                         });

} // namespace

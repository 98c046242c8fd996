/*
 * Tests CreateProcessingInstance and MakeInstanceFactory against the processing library. It checks
 * several things: parameters and metadata reach the library in order, the hooks run before and
 * after creation, metadata and auxiliary outputs are listed in the log, and an auxiliary output is
 * activated only for an exact name. It also checks that stopping frees the ports, and that each
 * failing step logs one fatal line and releases what it had started. Results are read back from
 * the library's JSON control port through GetTree, and from the log through LogCapture. Each
 * fixture gives the instance a fresh temporary directory as its store path.
 */
#include "engine/CreateProcessingInstance.h"
#include "engine/InstanceFactory.h"

#include "testsupport/FreePort.h"
#include "testsupport/LogCapture.h"
#include "testsupport/Sockets.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace engine;

using testsupport::FreeTcpPort;
using testsupport::LogCapture;
using testsupport::TcpListener;
using testsupport::TempDir;

// Sends {"get":null} to the control port and parses the whole reply as the tree. If it cannot
// connect, it records a non-fatal failure and returns a null value instead of throwing.
nlohmann::json GetTree(std::uint16_t jsonPort) {
  testsupport::TcpConnection client(jsonPort);
  if (!client.Connected()) {
    ADD_FAILURE() << "no control port on " << jsonPort;
    return {};
  }
  return nlohmann::json::parse(client.Ask(R"({"get":null})"));
}

// True when nothing listens on the port any more.
bool PortIsFree(std::uint16_t port) {
  // Binding a listener succeeds only on a free port; a runtime_error means something still holds
  // it. The probe closes when it leaves scope.
  try {
    const TcpListener probe(port);
    return true;
  } catch (const std::runtime_error &) {
    return false;
  }
}

class CreateProcessingInstanceTest : public testing::Test {
protected:
  // store is declared before params, so its path already exists when the constructor body runs.
  CreateProcessingInstanceTest() { params.storePath = store.Path(); }

  TempDir store;
  LogCapture<0> log;
  InstanceParams params;
};

TEST_F(CreateProcessingInstanceTest, ParametersAndMetadataReachTheLibraryInOrder) {
  params.fileModeSeconds = 7;
  // Both lists repeat a key, with the later value last, so the tree below shows which value won.
  params.parameters = {{"in.gain", "-10"}, {"limiter.release", "200"}, {"in.gain", "-20"}};
  params.metadata = {{"name", "first"}, {"site", "studio"}, {"name", "second"}};
  params.jsonPort = FreeTcpPort();

  const auto instance = CreateProcessingInstance(params, 64);
  ASSERT_TRUE(instance);

  // One verbose3 line per pair, in the given order, with every parameter before any metadata.
  EXPECT_EQ(log.Messages(plog::verbose3),
            (std::vector<std::string>{
                "Adding parameter in.gain=-10", "Adding parameter limiter.release=200",
                "Adding parameter in.gain=-20", "Adding metadata name=first",
                "Adding metadata site=studio", "Adding metadata name=second"}));
  // A later value of a key wins only when the pairs arrive in order.
  const nlohmann::json tree = GetTree(params.jsonPort);
  EXPECT_EQ(tree["in"]["gain"], -20.0);
  EXPECT_EQ(tree["limiter"]["release"], 200.0);
  EXPECT_EQ(tree["metadata"], (nlohmann::json{{"name", "second"}, {"site", "studio"}}));
  EXPECT_EQ(tree["process"]["file_mode"], 7);
  EXPECT_EQ(tree["process"]["chunk"], 64);
  // The hint 64 becomes the chunk both in the tree and in the library's own process.
  EXPECT_EQ(lumatrek_GetProcessChunkFrames(instance->Process()), 64u);
}

// pwproc and jackproc leave every field of the stream processor's steps at its default.
TEST_F(CreateProcessingInstanceTest, DefaultsGiveTheFrontEndVariant) {
  // A null buffer and 99 act as sentinels, showing that no auxiliary output was written.
  float *auxBuffer = nullptr;
  std::uint32_t auxFloats = 99;
  params.auxRequested = true;
  params.auxName = "prelimiter";
  params.auxBufferOut = &auxBuffer;
  params.auxFloatsOut = &auxFloats;
  params.jsonPort = FreeTcpPort();

  // The factory captures params and takes only the hint, here 256.
  const auto instance = MakeInstanceFactory(params)(256);
  ASSERT_TRUE(instance);

  const nlohmann::json tree = GetTree(params.jsonPort);
  EXPECT_EQ(tree["process"]["chunk"], 256) << "the hint decides";
  EXPECT_EQ(tree["process"]["file_mode"], -1) << "FILE_MODE is not sent";
  EXPECT_TRUE(log.Messages(plog::verbose2).empty());
  EXPECT_TRUE(log.Messages(plog::verbose).empty());
  EXPECT_EQ(auxBuffer, nullptr) << "no output is activated without the auxiliary-output step";
  EXPECT_EQ(auxFloats, 99u);
}

TEST_F(CreateProcessingInstanceTest, StreamProcessorListsMetadataAndOutputsAndCallsTheHooks) {
  std::vector<std::string> calls;
  std::vector<ProcessingInstance *> hooked;
  // An explicit framesPerChunk of 128 overrides the hint of 256.
  params.framesPerChunk = 128;
  params.listMetadata = true;
  params.setUpAuxiliaryOutputs = true;
  params.parameters = {{"limiter.ceiling", "-1"}};
  params.jsonPort = FreeTcpPort();
  // The hook gets the parameter set and sets -2, overriding the -1 from params.parameters. The
  // tree read afterwards shows -2.
  params.beforeProcessCreated = [&](ParametersHandle set) {
    calls.push_back("before");
    // After the free parameters, so this value wins; before the process, so it counts.
    lumatrek_SetParameter(set, "limiter.ceiling", "-2");
  };
  // The hook must receive the very instance that CreateProcessingInstance returns.
  params.onInstanceCreated = [&](const std::shared_ptr<ProcessingInstance> &created) {
    calls.push_back("after");
    hooked.push_back(created.get());
  };

  const auto instance = CreateProcessingInstance(params, 256);
  ASSERT_TRUE(instance);
  EXPECT_EQ(lumatrek_GetProcessChunkFrames(instance->Process()), 128u);
  EXPECT_EQ(calls, (std::vector<std::string>{"before", "after"}));
  EXPECT_EQ(hooked, std::vector<ProcessingInstance *>{instance.get()});
  EXPECT_EQ(GetTree(params.jsonPort)["limiter"]["ceiling"], -2.0);

  // The expected lines are built from the library's own descriptions, so the test does not depend
  // on which metadata or outputs the library offers.
  std::vector<std::string> expected = {"Supported metadata:"};
  for (const auto &[name, description] : ReadMetadataInfos(*instance)) {
    expected.push_back(name + ": " + description);
  }
  ASSERT_GT(expected.size(), 1u) << "the library describes its metadata";
  expected.push_back("Supported auxiliary outputs:");
  AuxiliaryAudioOutputInfo **infos = lumatrek_GetAuxiliaryAudioOutputInfos(instance->Process());
  ASSERT_NE(infos, nullptr);
  // The info array ends with a null entry and is freed with lumatrek_FreeAuxiliaryAudioInfos.
  for (AuxiliaryAudioOutputInfo **info = infos; *info != nullptr; ++info) {
    std::ostringstream line;
    // Rebuilds the logged line character for character, with the buffer address printed as a void
    // pointer.
    line << " + " << (*info)->name << "[" << (*info)->description << "] " << (*info)->channels
         << "-ch @" << (*info)->sampleRate
         << "Hz ptr=" << static_cast<const void *>((*info)->buffer);
    expected.push_back(line.str());
  }
  lumatrek_FreeAuxiliaryAudioInfos(infos);
  EXPECT_EQ(log.Messages(plog::verbose2), expected);
  EXPECT_TRUE(log.Messages(plog::verbose).empty()) << "no auxiliary output was asked for";
}

TEST(ReadMetadataInfosTest, GivesTheLibrarysDescriptionsInOrder) {
  TempDir store;
  InstanceParams params;
  params.storePath = store.Path();
  const auto instance = CreateProcessingInstance(params, 64);
  ASSERT_TRUE(instance);
  const KeyValueList infos = ReadMetadataInfos(*instance);

  KeyValueList expected;
  const char **raw = lumatrek_GetMetadataInfos(instance->Process());
  ASSERT_NE(raw, nullptr);
  // The metadata infos form a flat array of name/description pairs, ended by a null name, so the
  // walk steps two entries at a time.
  for (const char **pair = raw; pair[0] != nullptr; pair += 2) {
    expected.emplace_back(pair[0], pair[1]);
  }
  lumatrek_FreeMetadataInfos(instance->Process(), raw);
  EXPECT_EQ(infos, expected);
  EXPECT_FALSE(infos.empty());
}

struct AuxCase {
  const char *name;
  const char *requested;
  // floats is the expected auxFloats value, and usingLine is the only verbose line expected on
  // activation.
  std::uint32_t floats;  // 0: not activated
  const char *usingLine; // the VERB line of an activation
};

class AuxiliaryOutputTest : public CreateProcessingInstanceTest,
                            public testing::WithParamInterface<AuxCase> {};

TEST_P(AuxiliaryOutputTest, ActivatesOnlyAnExactName) {
  const AuxCase &c = GetParam();
  // The sentinel address and 12345 show that a failed match leaves both out-values unwritten.
  float sentinel = 0.0f;
  float *auxBuffer = &sentinel;
  std::uint32_t auxFloats = 12345;
  params.setUpAuxiliaryOutputs = true;
  params.auxRequested = true;
  params.auxName = c.requested;
  params.auxBufferOut = &auxBuffer;
  params.auxFloatsOut = &auxFloats;

  const auto instance = CreateProcessingInstance(params, 64);
  ASSERT_TRUE(instance);
  if (c.floats == 0) {
    EXPECT_EQ(auxBuffer, &sentinel) << "out-values stay untouched";
    EXPECT_EQ(auxFloats, 12345u);
    EXPECT_TRUE(log.Messages(plog::verbose).empty());
    return;
  }
  EXPECT_EQ(auxFloats, c.floats);
  EXPECT_EQ(log.Messages(plog::verbose), std::vector<std::string>{c.usingLine});
  AuxiliaryAudioOutputInfo **infos = lumatrek_GetAuxiliaryAudioOutputInfos(instance->Process());
  ASSERT_NE(infos, nullptr);
  float *libraryBuffer = nullptr;
  // auxBuffer must be the library's own buffer for that name, not a copy of it.
  for (AuxiliaryAudioOutputInfo **info = infos; *info != nullptr; ++info) {
    if (std::string((*info)->name) == c.requested) {
      libraryBuffer = (*info)->buffer;
    }
  }
  lumatrek_FreeAuxiliaryAudioInfos(infos);
  ASSERT_EQ(auxBuffer, libraryBuffer);

  // Activated: each processing call fills the buffer to its end.
  float *in = lumatrek_GetBufferIn(instance->Process());
  for (unsigned i = 0; i < 128; ++i) {
    in[i] = 0.5f;
  }
  lumatrek_ProcessAudio(instance->Process(), in, lumatrek_GetBufferOut(instance->Process()));
  // Checking the last float shows the whole auxFloats length was written. For at192k that is index
  // 511 of 512.
  EXPECT_EQ(auxBuffer[auxFloats - 1], 0.5f);
}

// Worked example: at48k gives 64 frames × 2 channels = 128 floats, and out192k gives 256 frames ×
// 2 = 512. The prefix and longer cases show that matching is exact, not by prefix.
INSTANTIATE_TEST_SUITE_P(
    Names, AuxiliaryOutputTest,
    testing::Values(AuxCase{"at48k", "prelimiter", 128,
                            "Using auxiliary audio ouput prelimiter[Input after the gain, before "
                            "the limiter]  with 64 frames of 2 channels at 48000Hz"},
                    // Four times the rate: four times the floats per chunk.
                    AuxCase{"at192k", "out192k", 512,
                            "Using auxiliary audio ouput out192k[Output at 192 kHz (linear "
                            "interpolation)]  with 256 frames of 2 channels at 192000Hz"},
                    AuxCase{"prefix", "out192", 0, ""}, AuxCase{"longer", "out192kk", 0, ""},
                    AuxCase{"unknown", "nothing", 0, ""}),
    [](const testing::TestParamInfo<AuxCase> &info) { return info.param.name; });

TEST_F(CreateProcessingInstanceTest, TeardownStopsWhatRunsAndFreesThePorts) {
  params.jsonPort = FreeTcpPort();
  params.httpPort = FreeTcpPort();
  auto instance = CreateProcessingInstance(params, 64);
  ASSERT_TRUE(instance);
  EXPECT_NE(instance->Webserver(), -1);
  EXPECT_TRUE(instance->UpdateThreadStarted());
  EXPECT_FALSE(PortIsFree(params.jsonPort));
  EXPECT_FALSE(PortIsFree(static_cast<std::uint16_t>(params.httpPort)));

  // Stopping clears the process and the web server, ends the update thread and frees both ports.
  // The parameter set stays until the instance is destroyed.
  instance->StopProcess();
  EXPECT_EQ(instance->Process(), nullptr);
  EXPECT_EQ(instance->Webserver(), -1);
  EXPECT_FALSE(instance->UpdateThreadStarted());
  EXPECT_NE(instance->ParameterSet(), nullptr) << "freed only with the instance";
  EXPECT_TRUE(PortIsFree(params.jsonPort));
  EXPECT_TRUE(PortIsFree(static_cast<std::uint16_t>(params.httpPort)));
  // Destroys the stopped instance inside the test, so freeing after StopProcess runs here.
  instance.reset();
}

// Each step that can fail: the creation says why, returns nothing, and what was started
// is stopped again (every port it was given but the blocker's is free once it returns).
struct FailureCase {
  const char *name;
  // setUp may point ports at the blocker. sizes and hint go straight to CreateProcessingInstance,
  // and fatal is the one fatal line expected.
  std::function<void(InstanceParams &, const TcpListener &blocker)> setUp;
  ChunkSizeList sizes;
  std::uint32_t hint;
  const char *fatal;
};

// With hint 100 and only 100 offered, the chooser picks 100 exactly. The processNotCreated case
// expects process creation to fail with that size.
const unsigned *UnsupportedChunkOnly() {
  static const unsigned sizes[] = {100, 0};
  return sizes;
}

class CreationFailureTest : public CreateProcessingInstanceTest,
                            public testing::WithParamInterface<FailureCase> {};

TEST_P(CreationFailureTest, ReportsAndTearsDownWhatExists) {
  const FailureCase &c = GetParam();
  // Holds a port of its own, so a step pointed at blocker.Port() cannot bind and fails.
  const TcpListener blocker;
  c.setUp(params, blocker);

  EXPECT_EQ(CreateProcessingInstance(params, c.hint, c.sizes), nullptr);
  EXPECT_EQ(log.Messages(plog::fatal), std::vector<std::string>{c.fatal});
  // A port of 0 was never set, and the blocker's port is still held by the blocker, so both are
  // skipped. int{} widens the 16-bit jsonPort to match the other two.
  for (const int port : {int{params.jsonPort}, params.httpPort, params.httpsPort}) {
    if (port != 0 && port != blocker.Port()) {
      EXPECT_TRUE(PortIsFree(static_cast<std::uint16_t>(port))) << "port " << port << " still held";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, CreationFailureTest,
    testing::Values(FailureCase{"processNotCreated", [](InstanceParams &, const TcpListener &) {},
                                UnsupportedChunkOnly, 100, "Error creating the process, aborting"},
                    FailureCase{"updateThreadNotReady",
                                [](InstanceParams &p, const TcpListener &blocker) {
                                  // The control port is taken, so the update thread does not come
                                  // up and creation fails with the process error.
                                  p.jsonPort = blocker.Port();
                                },
                                lumatrek_GetPossibleChunkSizeInFrames, 64,
                                "Error creating the process, aborting"},
                    FailureCase{"httpBitMissing",
                                [](InstanceParams &p, const TcpListener &blocker) {
                                  p.jsonPort = FreeTcpPort();
                                  // The control port is opened before the web server fails here,
                                  // so it must be free again afterwards.
                                  p.httpPort = blocker.Port();
                                },
                                lumatrek_GetPossibleChunkSizeInFrames, 64,
                                "Error starting web server, aborting"},
                    FailureCase{"httpsBitMissing",
                                [](InstanceParams &p, const TcpListener &blocker) {
                                  p.jsonPort = FreeTcpPort();
                                  p.httpPort = FreeTcpPort();
                                  // HTTP binds but HTTPS cannot, so the web server fails after the
                                  // HTTP port was already opened.
                                  p.httpsPort = blocker.Port();
                                },
                                lumatrek_GetPossibleChunkSizeInFrames, 64,
                                "Error starting web server, aborting"}),
    [](const testing::TestParamInfo<FailureCase> &info) { return info.param.name; });

} // namespace

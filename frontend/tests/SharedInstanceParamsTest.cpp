/*
 * Checks that MakeInstanceParams carries every shared setting into the engine parameters. The
 * fields it does not set must keep their defaults: chunk size, file-mode seconds, auxiliary
 * outputs and callbacks.
 */
#include "frontend/SharedInstanceParams.h"

#include <gtest/gtest.h>

namespace {

using frontend::MakeInstanceParams;
using frontend::SharedSettings;

TEST(MakeInstanceParams, CarriesTheSettingsAndLeavesRtpprocStepsOut) {
  SharedSettings s;
  s.stateFilename = "state";
  s.stateOnAir = "onair";
  s.storageReadOnly = true;
  s.stateReadOnly = true;
  s.parameters = {{"in.gain", "-3"}};
  s.metadata = {{"name", "n"}};
  s.storePath = "/store";
  s.jsonPort = 1234;
  s.httpPort = 8080;
  s.httpsPort = 8443;
  const engine::InstanceParams p = MakeInstanceParams(s);
  EXPECT_EQ(p.stateFilename, "state");
  EXPECT_EQ(p.stateOnAir, "onair");
  EXPECT_TRUE(p.storageReadOnly);
  EXPECT_TRUE(p.stateReadOnly);
  EXPECT_EQ(p.parameters, s.parameters);
  EXPECT_EQ(p.metadata, s.metadata);
  EXPECT_EQ(p.storePath, "/store");
  EXPECT_EQ(p.jsonPort, 1234);
  EXPECT_EQ(p.httpPort, 8080);
  EXPECT_EQ(p.httpsPort, 8443);
  // A default-built InstanceParams supplies the reference for file-mode seconds, so the test does
  // not depend on its value.
  const engine::InstanceParams defaults;
  EXPECT_EQ(p.framesPerChunk, 0);
  EXPECT_EQ(p.fileModeSeconds, defaults.fileModeSeconds);
  EXPECT_EQ(p.auxBufferOut, nullptr);
  EXPECT_EQ(p.auxFloatsOut, nullptr);
  EXPECT_FALSE(p.auxRequested);
  EXPECT_FALSE(p.listMetadata);
  EXPECT_FALSE(p.setUpAuxiliaryOutputs);
  // The callback fields must be empty, which is what EXPECT_FALSE checks here.
  EXPECT_FALSE(p.beforeProcessCreated);
  EXPECT_FALSE(p.onInstanceCreated);
}

} // namespace

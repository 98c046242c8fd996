/*
 * Builds the audio engine for the chosen mode and configures it. Raw mode uses the standard
 * descriptors, test mode a test type, and RTP mode the stream's addresses, ports and format. When
 * construction throws or configuration fails, it logs a line and returns null. The caller
 * therefore gets either a configured engine or nothing.
 */
#include "rtpproc/EngineForMode.h"

#include "engine/RawEngine.h"
#include "engine/RtpEngine.h"
#include "engine/SampleRate.h"
#include "engine/TestEngine.h"
#include "plog/Log.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <exception>

namespace rtpproc {

using engine::AudioEngine;
using engine::InstanceFactory;
using engine::RawEngine;
using engine::RtpEngine;
using engine::TestEngine;

namespace {

// Fails (after its ERROR line) only when the auxiliary output asked for does not exist.
int ConfigureRaw(RawEngine &engine, const ProcessorSettings &s, const AuxOutput &aux) {
  // Without -X the processed audio goes to standard output. With -X the main output is dropped
  // (-1) and standard output carries the auxiliary output instead.
  if (!s.auxRequested) {
    return engine.SetFds(STDIN_FILENO, STDOUT_FILENO, -1);
  }
  const int status = engine.SetFds(STDIN_FILENO, -1, STDOUT_FILENO);
  // A size of 0 floats is taken to mean that no auxiliary output has that name.
  if (aux.floats == 0) {
    LOG_CONSOLE(plog::error) << "Auxiliary output ID '" << s.auxName << "' does not exist";
    return -1;
  }
  engine.SetAuxOutput(aux.buffer, aux.floats);
  return status;
}

int ConfigureRtp(RtpEngine &engine, const ProcessorSettings &s, std::uint8_t outputPayloadType) {
  // The settings hold addresses in network byte order, but Configure takes host order. ntohl
  // converts each one, and 0 (no address) stays 0.
  return engine.Configure(ntohl(s.srcIp), s.srcPort, ntohl(s.dstIp), s.dstPort, s.channelCount,
                          s.sampleFormat, s.payloadType, outputPayloadType, engine::kSampleRate,
                          s.framesPerPacket, ntohl(s.bindIp), ntohl(s.outBindIp));
}

} // namespace

std::shared_ptr<AudioEngine> CreateEngine(const ProcessorSettings &s,
                                          std::uint8_t outputPayloadType,
                                          const InstanceFactory &factory, const AuxOutput &aux,
                                          const engine::SendDeadline *sendDeadline) {
  int status = 0;
  std::shared_ptr<AudioEngine> engine;
  // The first instance is made inside the constructors; a library that cannot allocate, or a
  // thread that cannot start, ends the program with a line instead of an abort.
  try {
    switch (s.mode) {
    case ProcessorMode::raw: {
      auto raw = std::make_shared<RawEngine>(factory);
      engine = raw;
      status = ConfigureRaw(*raw, s, aux);
      // ConfigureRaw has already logged its own reason, so this returns before the general
      // configuration line below.
      if (status < 0) {
        return nullptr;
      }
      break;
    }
    case ProcessorMode::test: {
      auto test = std::make_shared<TestEngine>(factory);
      engine = test;
      status = test->SetTestType(s.testType);
      break;
    }
    case ProcessorMode::rtp: {
      auto rtp = std::make_shared<RtpEngine>(factory);
      rtp->SetSendDeadline(sendDeadline);
      engine = rtp;
      status = ConfigureRtp(*rtp, s, outputPayloadType);
      break;
    }
    }
  } catch (const std::exception &e) {
    LOG_CONSOLE(plog::fatal) << "Failed to create the audio engine: " << e.what();
    return nullptr;
  }
  // Any nonzero status from the test type or the RTP configuration, or a positive one from SetFds,
  // ends here with the general line.
  if (status != 0) {
    LOG_CONSOLE(plog::error) << "Error configuring input, quitting";
    return nullptr;
  }
  return engine;
}

} // namespace rtpproc

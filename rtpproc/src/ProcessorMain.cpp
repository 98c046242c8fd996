#include "rtpproc/ProcessorMain.h"

#include "engine/InstanceFactory.h"
#include "frontend/ProgramStart.h"
#include "plog/Log.h"
#include "plog/ReplayDrainThread.h"
#include "rtpproc/CommandLine.h"
#include "rtpproc/ElectionSteps.h"
#include "rtpproc/EngineForMode.h"
#include "rtpproc/InstanceSetup.h"
#include "rtpproc/LivewireRules.h"
#include "rtpproc/RtpSummary.h"
#include "rtpproc/SchedulingPriority.h"
#include "rtpproc/Signals.h"
#include "rtpproc/StandardDescriptors.h"

#include <cli/Numbers.h>

#include <cstdint>
#include <memory>
#include <optional>

namespace rtpproc {

using engine::AudioEngine;
using engine::InstanceFactory;
using engine::QuitFlag;
using engine::QuitRequested;
using engine::SetQuit;

namespace {

constexpr std::int32_t kDefaultTestSeconds = 10;

std::int32_t TestDuration() {
  const char *text = ProcessEnvironment("TESTING_SECONDS");
  return text != nullptr && text[0] != '\0' ? cli::EnvironmentNumber<std::int32_t>(text)
                                            : kDefaultTestSeconds;
}

// Settles what the mode needs before anything is created. Returns the exit status when the
// settings stop the program.
std::optional<int> PrepareMode(ProcessorSettings &p, const ClosedAtStart &closed,
                               std::uint8_t &outputPayloadType) {
  switch (p.mode) {
  case ProcessorMode::rtp:
    outputPayloadType = ApplyLivewireRules(p);
    LogRtpSummary(p, outputPayloadType);
    if (p.auxRequested) {
      LOG_CONSOLE(plog::error) << "Auxiliary output can only be used with raw or test mode";
      return -1;
    }
    break;
  case ProcessorMode::test:
    p.durationSeconds = TestDuration();
    break;
  case ProcessorMode::raw:
    // Its audio would go nowhere (standard output now holds /dev/null).
    if (closed.output) {
      LOG_CONSOLE(plog::error) << "Standard output is closed, raw mode has nowhere to write";
      return -1;
    }
    break;
  }
  return std::nullopt;
}

} // namespace

int RunProcessor(int argc, char *argv[]) {
  const ClosedAtStart closed = ReopenClosedStandardDescriptors();
  ProgramSettings settings;
  ProcessorSettings &p = settings.processor;
  if (std::optional<int> status = frontend::StartProgram(
          [&] { return LoadSettings(argc, argv, settings); }, p, settings.startupMessages)) {
    return *status;
  }
  // Prints what the engine's real-time path logs; stopped, with a last drain, once the run
  // is over.
  plog::ReplayDrainThread drain;

  std::uint8_t outputPayloadType = 0;
  if (std::optional<int> status = PrepareMode(p, closed, outputPayloadType)) {
    return *status;
  }
  ElectionSteps election;
  if (std::optional<int> status = election.SetUp(settings.election, p)) {
    return *status;
  }

  // Written by the instance creation on the engine's worker; read here after the engine's
  // constructor has waited for that creation.
  AuxOutput aux;
  InstanceFactory factory =
      engine::MakeInstanceFactory(MakeInstanceParams(p, &aux.buffer, &aux.floats));
  QuitFlag &quit = ProgramQuitFlag();
  InstallSignalHandlers();

  int status = -1;
  std::shared_ptr<AudioEngine> engine;
  bool run = true;
  if (election.WaitsBeforeCreate()) {
    election.WaitForLeadership(nullptr, quit);
    run = !QuitRequested(quit);
    status = 0;
  }
  if (run) {
    engine = CreateEngine(p, outputPayloadType, factory, aux, election.SendDeadline());
    if (!engine) {
      factory = nullptr;
      return -1;
    }
    // Only the thread that carries the audio; the worker and the library keep what they have.
    if (p.mode == ProcessorMode::rtp) {
      RaiseSchedulingPriority();
    }
    if (election.WaitsBeforeCreate()) {
      election.UpdateHealth();
    } else if (election.On()) {
      election.WaitForLeadership(engine, quit);
      if (QuitRequested(quit)) {
        run = false;
        status = 0;
      }
    }
  }

  if (run) {
    if (engine->Instance()) {
      status = engine->Run(&quit);
    }
    drain.stop();
    if (!QuitRequested(quit)) {
      SetQuit(quit);
    }
    if (election.On()) {
      election.Break();
    }
    LOG_CONSOLE(plog::verbose5) << "MAIN stopping";
  }
  engine.reset();
  factory = nullptr;
  if (election.On()) {
    election.Stop();
  }
  LOG_CONSOLE(plog::info) << "Audio ended status " << status;
  // A run that could not start (no instance, a session that could not be set up) or that a
  // failure ended is no normal end: a service manager must see it to restart the program.
  return status < 0 ? -1 : 0;
}

} // namespace rtpproc

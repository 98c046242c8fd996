#pragma once

#include "engine/AudioEngine.h"

namespace enginetest {

using namespace engine;

// The engine base with nothing of its own: what the stream engines inherit.
class BareEngine final : public AudioEngine {
public:
  using AudioEngine::AudioEngine;
  int Run(QuitFlag *) override { return 0; }
};

} // namespace enginetest

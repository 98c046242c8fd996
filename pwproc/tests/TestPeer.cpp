// A PipeWire peer for the end-to-end tests: a player node that plays a known signal and a
// recorder node that records what reaches it, in one process.
//
//   pwproc_test_peer OUT_PREFIX FRAMES [AFTER_CHANGE]
//
// The graph runs on the daemon's dummy driver in real time, so on a loaded machine a cycle
// may not finish in time; the driver then starts the next one anyway and the audio of that
// moment is lost or repeated. The peer sees that as a jump of the graph position (on either
// node) or a missing input buffer, and records only stretches without one: it drops what it
// holds and starts again a few cycles later. So a verdict on the recorded audio never rests
// on how fast the machine was, only on what pwproc did with each cycle it was given.
//
// Once SIGUSR1 came (the test sends it when the links exist), the recorder waits until a few
// cycles in a row carried the signal on both channels throughout, then records FRAMES
// undisturbed frames into OUT_PREFIX.1 and says "recorded" on standard error. The wait is
// for the links: in the first cycles that new links carry, PipeWire may still hand over a
// buffer one cycle old on one channel. With AFTER_CHANGE it then waits for the quantum to
// change and records AFTER_CHANGE undisturbed frames of the new quantum, again once a few
// cycles carried the signal throughout, into OUT_PREFIX.2. Each file holds per frame: left
// and right as float, the cycle's quantum as uint32.
//
// Signal: channel 0 plays (f mod 2^20 + 1) / 2^21 at the player's frame f, channel 1 the same
// negated: exact in float, never limited, never silent, and each value names its frame.

#include <pipewire/pipewire.h>

#include <signal.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct Frame {
  float left;
  float right;
  std::uint32_t quantum;
};

// Cycles skipped after a disturbance, and cycles that must carry the signal before a window
// starts: more than the chain's own delay, so that what the disturbance or the start did to
// the audio has passed through pwproc before recording starts.
constexpr int kSettleCycles = 4;

std::atomic<bool> gArmed{false};

void OnUsr1(int) { gArmed.store(true); }

// The graph position of a node's cycles: a cycle that does not start where the last ended
// means cycles were skipped.
struct PositionWatch {
  std::uint64_t next = 0;
  bool known = false;
  // True when this cycle does not follow the last one.
  bool Jumped(const spa_io_position &position) {
    const bool jumped = known && position.clock.position != next;
    next = position.clock.position + position.clock.duration;
    known = true;
    return jumped;
  }
};

struct Window {
  std::vector<Frame> frames;
  std::size_t wanted = 0;
  std::uint32_t quantum = 0;
  bool Full() const { return frames.size() >= wanted; }
};

struct Peer {
  pw_main_loop *loop = nullptr;
  pw_filter *player = nullptr;
  pw_filter *recorder = nullptr;
  void *playPorts[2] = {};
  void *recordPorts[2] = {};
  spa_source *doneEvent = nullptr;

  // Player (its data thread).
  std::uint64_t played = 0;
  PositionWatch playerPosition;
  std::atomic<std::uint64_t> playerJumps{0};

  // Recorder (its data thread).
  PositionWatch recorderPosition;
  std::uint64_t playerJumpsSeen = 0;
  int settle = kSettleCycles;
  bool recording = false; // inside a window, past its first cycle
  int phase = 0;          // 0: first window, 1: waiting for the change, 2: second window
  Window windows[2];
  std::uint64_t restarts = 0;
  std::atomic<bool> done{false};
};

float Value(std::uint64_t frame) {
  return static_cast<float>((frame % (1u << 20)) + 1) / 2097152.0f;
}

void OnPlay(void *data, spa_io_position *position) {
  Peer &peer = *static_cast<Peer *>(data);
  if (position == nullptr) {
    return;
  }
  if (peer.playerPosition.Jumped(*position)) {
    peer.playerJumps.fetch_add(1);
  }
  const auto n = static_cast<std::uint32_t>(position->clock.duration);
  float *left = static_cast<float *>(pw_filter_get_dsp_buffer(peer.playPorts[0], n));
  float *right = static_cast<float *>(pw_filter_get_dsp_buffer(peer.playPorts[1], n));
  for (std::uint32_t i = 0; i < n; ++i) {
    const float v = Value(peer.played + i);
    if (left != nullptr) {
      left[i] = v;
    }
    if (right != nullptr) {
      right[i] = -v;
    }
  }
  peer.played += n;
}

bool CarriesSignal(const float *left, const float *right, std::uint32_t n) {
  for (std::uint32_t i = 0; i < n; ++i) {
    if (left[i] == 0.0f || right[i] == 0.0f) {
      return false;
    }
  }
  return true;
}

void OnRecord(void *data, spa_io_position *position) {
  Peer &peer = *static_cast<Peer *>(data);
  if (position == nullptr || peer.done.load()) {
    return;
  }
  const auto n = static_cast<std::uint32_t>(position->clock.duration);
  const float *left = static_cast<float *>(pw_filter_get_dsp_buffer(peer.recordPorts[0], n));
  const float *right = static_cast<float *>(pw_filter_get_dsp_buffer(peer.recordPorts[1], n));
  const std::uint64_t playerJumps = peer.playerJumps.load();
  const bool disturbed = peer.recorderPosition.Jumped(*position) ||
                         playerJumps != peer.playerJumpsSeen || left == nullptr || right == nullptr;
  peer.playerJumpsSeen = playerJumps;
  if (!gArmed.load() || (peer.phase == 1 && n == peer.windows[0].quantum)) {
    return;
  }
  Window &window = peer.windows[peer.phase == 0 ? 0 : 1];
  peer.phase = peer.phase == 0 ? 0 : 2;
  if (disturbed) {
    peer.restarts += window.frames.empty() ? 0 : 1;
    window.frames.clear();
    peer.recording = false;
    peer.settle = kSettleCycles;
    return;
  }
  if (!peer.recording) {
    if (!CarriesSignal(left, right, n)) {
      peer.settle = kSettleCycles;
      return;
    }
    if (peer.settle > 0) {
      --peer.settle;
      return;
    }
    peer.recording = true;
    window.quantum = n;
  }
  for (std::uint32_t i = 0; i < n && !window.Full(); ++i) {
    window.frames.push_back({left[i], right[i], n});
  }
  if (!window.Full()) {
    return;
  }
  peer.recording = false;
  if (peer.phase == 0) {
    // A test tool: one line to say the first part is in.
    std::fputs("recorded\n", stderr);
    if (peer.windows[1].wanted > 0) {
      peer.phase = 1;
      peer.settle = kSettleCycles;
      return;
    }
  }
  peer.done.store(true);
  pw_loop_signal_event(pw_main_loop_get_loop(peer.loop), peer.doneEvent);
}

void OnDone(void *data, std::uint64_t) { pw_main_loop_quit(static_cast<Peer *>(data)->loop); }

pw_filter_events Events(void (*process)(void *, spa_io_position *)) {
  pw_filter_events events{};
  events.version = PW_VERSION_FILTER_EVENTS;
  events.process = process;
  return events;
}
const pw_filter_events kPlayEvents = Events(OnPlay);
const pw_filter_events kRecordEvents = Events(OnRecord);

pw_filter *MakeNode(Peer &peer, const char *name, const pw_filter_events *events,
                    spa_direction direction, void *ports[2]) {
  pw_properties *props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY,
                                           "Filter", PW_KEY_MEDIA_ROLE, "DSP", PW_KEY_NODE_NAME,
                                           name, PW_KEY_APP_NAME, name, nullptr);
  pw_filter *filter =
      pw_filter_new_simple(pw_main_loop_get_loop(peer.loop), name, props, events, &peer);
  if (filter == nullptr) {
    return nullptr;
  }
  const char *names[2] = {"FL", "FR"};
  for (int c = 0; c < 2; ++c) {
    ports[c] = pw_filter_add_port(filter, direction, PW_FILTER_PORT_FLAG_MAP_BUFFERS, 0,
                                  pw_properties_new(PW_KEY_FORMAT_DSP, "32 bit float mono audio",
                                                    PW_KEY_PORT_NAME, names[c],
                                                    PW_KEY_AUDIO_CHANNEL, names[c], nullptr),
                                  nullptr, 0);
  }
  if (pw_filter_connect(filter, PW_FILTER_FLAG_RT_PROCESS, nullptr, 0) < 0) {
    return nullptr;
  }
  return filter;
}

bool Write(const std::string &path, const Window &window) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char *>(window.frames.data()),
            static_cast<std::streamsize>(window.frames.size() * sizeof(Frame)));
  return static_cast<bool>(out);
}

} // namespace

int main(int argc, char *argv[]) {
  if (argc < 3) {
    std::fputs("usage: pwproc_test_peer OUT_PREFIX FRAMES [AFTER_CHANGE]\n", stderr);
    return 2;
  }
  signal(SIGUSR1, OnUsr1);
  pw_init(&argc, &argv);
  Peer peer;
  peer.windows[0].wanted = std::strtoull(argv[2], nullptr, 10);
  peer.windows[1].wanted = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 0;
  for (Window &window : peer.windows) {
    // Room for a whole last cycle of the largest quantum: the recorder never allocates.
    window.frames.reserve(window.wanted + 8192);
  }
  peer.loop = pw_main_loop_new(nullptr);
  peer.doneEvent = pw_loop_add_event(pw_main_loop_get_loop(peer.loop), OnDone, &peer);
  peer.player =
      MakeNode(peer, "pwproc-test-player", &kPlayEvents, PW_DIRECTION_OUTPUT, peer.playPorts);
  peer.recorder =
      MakeNode(peer, "pwproc-test-recorder", &kRecordEvents, PW_DIRECTION_INPUT, peer.recordPorts);
  if (peer.player == nullptr || peer.recorder == nullptr) {
    std::fputs("cannot connect\n", stderr);
    return 1;
  }
  pw_main_loop_run(peer.loop);
  pw_filter_destroy(peer.player);
  pw_filter_destroy(peer.recorder);
  pw_main_loop_destroy(peer.loop);
  pw_deinit();
  std::fprintf(stderr, "restarts %llu\n", static_cast<unsigned long long>(peer.restarts));

  const std::string prefix = argv[1];
  bool written = Write(prefix + ".1", peer.windows[0]);
  if (peer.windows[1].wanted > 0) {
    written = Write(prefix + ".2", peer.windows[1]) && written;
  }
  return written ? 0 : 1;
}

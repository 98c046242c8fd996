#pragma once

// A client that plays a known signal into a JACK client's inputs and judges, period by period
// in its own process callback, what comes back from that client's outputs; it also follows the
// ports that come and go and the connections made.

#include "JackServer.h"

#include <jack/jack.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

namespace jackproctest {

// The known signal: sample k of the left channel is (k mod 2^20 + 1) / 2^21, the right channel
// its negative. Every value is exact in float, lies in (0, 0.5] and names its k, so one sample
// shows whether it came through unchanged and where it belongs.
inline float SignalLeft(std::uint32_t k) {
  return static_cast<float>((k & 0xFFFFFu) + 1u) / 2097152.0f;
}

// The k + 1 a left-channel sample names; 0 when it is no sample of the signal.
inline std::uint32_t SignalIndex(float left) {
  const float scaled = left * 2097152.0f;
  if (!(scaled >= 1.0f && scaled <= 1048576.0f) || scaled != std::floor(scaled)) {
    return 0;
  }
  return static_cast<std::uint32_t>(scaled);
}

// What one period recorded from jackproc's outputs was.
enum class Cycle : std::uint8_t {
  silent,     // zeros on both channels
  contiguous, // a run of the signal, unchanged, the same frame on both channels
  mixed,      // signal samples and zeros, but not one run (a period written by halves)
  corrupt,    // something the signal never holds (changed samples, swapped channels)
};

inline Cycle Judge(const float *left, const float *right, std::uint32_t frames) {
  bool silent = true;
  bool contiguous = frames > 0;
  const std::uint32_t first = frames > 0 ? SignalIndex(left[0]) : 0;
  for (std::uint32_t i = 0; i < frames; ++i) {
    const bool zero = left[i] == 0.0f && right[i] == 0.0f;
    silent = silent && zero;
    const bool leftValid = left[i] == 0.0f || SignalIndex(left[i]) != 0;
    const bool rightValid = right[i] == 0.0f || SignalIndex(-right[i]) != 0;
    if (!leftValid || !rightValid) {
      return Cycle::corrupt;
    }
    contiguous =
        contiguous && first != 0 && left[i] == SignalLeft(first - 1 + i) && right[i] == -left[i];
  }
  return silent ? Cycle::silent : contiguous ? Cycle::contiguous : Cycle::mixed;
}

// A JACK client with two outputs (out_1, out_2) that it plays the signal into and two inputs
// (in_1, in_2) whose every period it judges, in its own process callback. It also follows the
// graph: the ports that come and go and the connections made.
class JackProbe {
public:
  struct Period {
    std::uint32_t frames;
    Cycle cycle;
    std::uint32_t first; // contiguous: the k + 1 of its first sample; else 0
  };
  struct Connection {
    std::string from;
    std::string to;
    bool operator<(const Connection &other) const {
      return std::tie(from, to) < std::tie(other.from, other.to);
    }
    bool operator==(const Connection &other) const = default;
  };

  JackProbe(const std::string &server, const std::string &name)
      : periods_(kMaxPeriods), client_(OpenClient(server, name)) {
    if (client_ == nullptr) {
      throw std::runtime_error("the JACK server " + server + " did not come up");
    }
    out_[0] = Register("out_1", JackPortIsOutput);
    out_[1] = Register("out_2", JackPortIsOutput);
    in_[0] = Register("in_1", JackPortIsInput);
    in_[1] = Register("in_2", JackPortIsInput);
    jack_set_process_callback(client_, &JackProbe::OnProcess, this);
    jack_set_port_registration_callback(client_, &JackProbe::OnRegistration, this);
    jack_set_port_connect_callback(client_, &JackProbe::OnConnect, this);
    if (out_[0] == nullptr || out_[1] == nullptr || in_[0] == nullptr || in_[1] == nullptr ||
        jack_activate(client_) != 0) {
      Close();
      throw std::runtime_error("cannot set the probe up");
    }
  }
  ~JackProbe() { Close(); }
  JackProbe(const JackProbe &) = delete;
  JackProbe &operator=(const JackProbe &) = delete;

  jack_client_t *Client() const { return client_; }

  void Close() {
    if (client_ != nullptr) {
      jack_client_close(client_);
      client_ = nullptr;
    }
  }

  // Own outputs to the target's inputs, the target's outputs to own inputs.
  bool ConnectTo(const std::string &target) {
    const std::string self = jack_get_client_name(client_);
    for (int i = 1; i <= 2; ++i) {
      const std::string n = std::to_string(i);
      if (jack_connect(client_, (self + ":out_" + n).c_str(), (target + ":in_" + n).c_str()) != 0 ||
          jack_connect(client_, (target + ":out_" + n).c_str(), (self + ":in_" + n).c_str()) != 0) {
        return false;
      }
    }
    return true;
  }

  // The ports of the client, registered now (present) or all gone (absent).
  bool AwaitPorts(const std::string &client, bool present) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kLimit, [&] {
      for (const char *port : {"in_1", "in_2", "out_1", "out_2"}) {
        if (ports_.contains(client + ":" + port) != present) {
          return false;
        }
      }
      return true;
    });
  }

  // Every connection made so far that has an end on the client.
  std::set<Connection> ConnectionsOf(const std::string &client) const {
    std::set<Connection> found;
    const std::lock_guard lock(mutex_);
    for (const Connection &c : connections_) {
      if (c.from.rfind(client + ":", 0) == 0 || c.to.rfind(client + ":", 0) == 0) {
        found.insert(c);
      }
    }
    return found;
  }

  // The periods judged so far, in order. Those already published never change.
  std::vector<Period> Periods() const {
    const std::size_t count = published_.load(std::memory_order_acquire);
    return {periods_.begin(), periods_.begin() + static_cast<std::ptrdiff_t>(count)};
  }

private:
  static constexpr std::size_t kMaxPeriods = 1 << 16;

  jack_port_t *Register(const char *name, unsigned long flags) {
    return jack_port_register(client_, name, JACK_DEFAULT_AUDIO_TYPE, flags, 0);
  }

  // Real-time thread: plays on, judges what came back; no lock, no allocation.
  static int OnProcess(jack_nframes_t frames, void *self) {
    auto &probe = *static_cast<JackProbe *>(self);
    float *out[2];
    const float *in[2];
    for (int c = 0; c < 2; ++c) {
      out[c] = static_cast<float *>(jack_port_get_buffer(probe.out_[c], frames));
      in[c] = static_cast<const float *>(jack_port_get_buffer(probe.in_[c], frames));
    }
    for (jack_nframes_t i = 0; i < frames; ++i) {
      out[0][i] = SignalLeft(probe.played_ + i);
      out[1][i] = -out[0][i];
    }
    probe.played_ += frames;
    const std::size_t count = probe.published_.load(std::memory_order_relaxed);
    if (count < kMaxPeriods) {
      const Cycle cycle = Judge(in[0], in[1], frames);
      probe.periods_[count] = {frames, cycle,
                               cycle == Cycle::contiguous ? SignalIndex(in[0][0]) : 0};
      probe.published_.store(count + 1, std::memory_order_release);
    }
    return 0;
  }

  static void OnRegistration(jack_port_id_t id, int registered, void *self) {
    auto &probe = *static_cast<JackProbe *>(self);
    {
      const std::lock_guard lock(probe.mutex_);
      if (registered != 0) {
        // Named now: once the port is gone its id no longer tells.
        if (jack_port_t *port = jack_port_by_id(probe.client_, id)) {
          probe.names_[id] = jack_port_name(port);
          probe.ports_.insert(probe.names_[id]);
        }
      } else if (const auto known = probe.names_.find(id); known != probe.names_.end()) {
        probe.ports_.erase(known->second);
      }
    }
    probe.changed_.notify_all();
  }

  static void OnConnect(jack_port_id_t a, jack_port_id_t b, int connected, void *self) {
    auto &probe = *static_cast<JackProbe *>(self);
    jack_port_t *from = jack_port_by_id(probe.client_, a);
    jack_port_t *to = jack_port_by_id(probe.client_, b);
    if (connected == 0 || from == nullptr || to == nullptr) {
      return;
    }
    {
      const std::lock_guard lock(probe.mutex_);
      probe.connections_.push_back({jack_port_name(from), jack_port_name(to)});
    }
    probe.changed_.notify_all();
  }

  std::vector<Period> periods_;
  std::atomic<std::size_t> published_{0};
  std::uint32_t played_ = 0; // real-time thread only

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<jack_port_id_t, std::string> names_;
  std::set<std::string> ports_;
  std::vector<Connection> connections_;

  jack_client_t *client_;
  jack_port_t *out_[2] = {};
  jack_port_t *in_[2] = {};
};

// The periods from the index given on with this length and judgement. Contiguous ones count
// once per run of the signal: a client that is late hands the probe its last output again.
inline std::size_t CountFrom(const std::vector<JackProbe::Period> &periods, std::size_t from,
                             std::uint32_t frames, Cycle cycle) {
  std::size_t count = 0;
  std::set<std::uint32_t> runs;
  for (std::size_t i = from; i < periods.size(); ++i) {
    if (periods[i].frames == frames && periods[i].cycle == cycle) {
      ++count;
      runs.insert(periods[i].first);
    }
  }
  return cycle == Cycle::contiguous ? runs.size() : count;
}

} // namespace jackproctest

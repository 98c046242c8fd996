// The JSON control protocol: one request object per line, one answer object per line.
//
// The settings tree a process answers with:
//   {"in":{"gain":dB},
//    "limiter":{"ceiling":dBFS,"release":ms},
//    "meters":{"in":{"left":dBFS,"right":dBFS},"out":{"left":dBFS,"right":dBFS}},
//    "metadata":{"<name>":"<value>",...},
//    "process":{"chunk":frames,"file_mode":seconds or -1},
//    "version":"<library version>"}
// "in" and "limiter" can be set; the rest is read-only. Meters are peak levels with a falling
// release, rounded to 0.1 dB, -120 for silence.
//
// Requests: {"get":null} answers the whole tree; {"change":null} the leaves that differ from
// what this connection's previous get or change answered (a removed leaf as null);
// {"set":{...}} puts a partial tree of settings in force and answers the leaves it changed.
// A request that cannot be carried out in full changes nothing and is answered with
// {"error":"<text>"}.
#include "Internal.h"
#include "Process.h"
#include "ProcessCore.h"

#include <nlohmann/json.hpp>

#include <cmath>

namespace lumatrek::detail {
namespace {

using nlohmann::json;

constexpr double kMeterFloorDb = -120.0;

double MeterDb(float peak) {
  if (!(peak > 1e-6f)) {
    return kMeterFloorDb;
  }
  return std::max(kMeterFloorDb, std::round(200.0 * std::log10(peak)) / 10.0);
}

json Meter(float left, float right) { return {{"left", MeterDb(left)}, {"right", MeterDb(right)}}; }

json BuildTree(const ProcessCore &core) {
  json tree = json::object();
  const SettingValues values = core.Settings();
  for (std::size_t i = 0; i < kSettingCount; ++i) {
    tree[kSettings[i].group][kSettings[i].name] = values.values[i];
  }
  const Dsp &dsp = core.Signal();
  tree["meters"] = {{"in", Meter(dsp.InputPeak(0), dsp.InputPeak(1))},
                    {"out", Meter(dsp.OutputPeak(0), dsp.OutputPeak(1))}};
  json metadata = json::object();
  for (const auto &[key, value] : core.Metadata()) {
    metadata[key] = value;
  }
  tree["metadata"] = std::move(metadata);
  tree["process"] = {{"chunk", core.ChunkFrames()}, {"file_mode", core.FileModeSeconds()}};
  tree["version"] = lumatrek_GetVersion();
  return tree;
}

// The leaves of `now` that are new or differ from `before`; leaves gone since are null.
json Difference(const json &before, const json &now) {
  json diff = json::object();
  for (const auto &[key, value] : now.items()) {
    const auto old = before.find(key);
    if (old == before.end()) {
      diff[key] = value;
    } else if (value.is_object() && old->is_object()) {
      json inner = Difference(*old, value);
      if (!inner.empty()) {
        diff[key] = std::move(inner);
      }
    } else if (*old != value) {
      diff[key] = value;
    }
  }
  for (const auto &[key, value] : before.items()) {
    if (!now.contains(key)) {
      diff[key] = nullptr;
    }
  }
  return diff;
}

std::string Dump(const json &answer) {
  // Metadata comes from the host unchecked: invalid UTF-8 is replaced, never a reason to fail.
  return answer.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string Error(const std::string &text) { return Dump(json{{"error", text}}); }

std::string RangeText(double v) {
  std::string text = std::to_string(v);
  text.erase(text.find_last_not_of('0') + 1);
  if (!text.empty() && text.back() == '.') {
    text.pop_back();
  }
  return text;
}

// Checks the whole partial tree before anything is applied; an error text or empty.
std::string ReadSettings(const json &request, SettingUpdates &updates) {
  if (!request.is_object()) {
    return "set needs an object";
  }
  for (const auto &[group, members] : request.items()) {
    const bool isGroup =
        std::any_of(kSettings.begin(), kSettings.end(),
                    [&name = group](const SettingSpec &s) { return name == s.group; });
    if (!isGroup) {
      const bool readOnly =
          group == "meters" || group == "metadata" || group == "process" || group == "version";
      return (readOnly ? "read-only key " : "unknown key ") + group;
    }
    if (!members.is_object()) {
      return group + " needs an object";
    }
    for (const auto &[name, value] : members.items()) {
      const std::string path = group + "." + name;
      const std::size_t index = FindSetting(group, name);
      if (index == kSettingCount) {
        return "unknown key " + path;
      }
      if (!value.is_number()) {
        return path + " needs a number";
      }
      const double number = value.get<double>();
      if (!InRange(index, number)) {
        return path + " out of range (" + RangeText(kSettings[index].min) + " to " +
               RangeText(kSettings[index].max) + ")";
      }
      updates[index] = number;
    }
  }
  return {};
}

} // namespace

struct ControlConnection::State {
  std::shared_ptr<ProcessCore> core;
  std::mutex mutex;
  std::optional<json> lastSeen;
};

ControlConnection::ControlConnection(ProcessHandle process) : state_(std::make_unique<State>()) {
  if (process != nullptr) {
    state_->core = process->core;
  }
}

ControlConnection::~ControlConnection() = default;

std::string ControlConnection::Handle(std::string_view requestLine) {
  try {
    if (!state_->core) {
      return Error("no process");
    }
    const json request = json::parse(requestLine, nullptr, false);
    if (request.is_discarded()) {
      return Error("bad JSON");
    }
    if (!request.is_object() || request.size() != 1) {
      return Error("expected one of get, change, set");
    }
    const std::string &verb = request.begin().key();
    std::lock_guard lock(state_->mutex);
    if (verb == "get") {
      json tree = BuildTree(*state_->core);
      std::string answer = Dump(tree);
      state_->lastSeen = std::move(tree);
      return answer;
    }
    if (verb == "change") {
      json tree = BuildTree(*state_->core);
      std::string answer = Dump(state_->lastSeen ? Difference(*state_->lastSeen, tree) : tree);
      state_->lastSeen = std::move(tree);
      return answer;
    }
    if (verb == "set") {
      SettingUpdates updates;
      if (std::string error = ReadSettings(request.begin().value(), updates); !error.empty()) {
        return Error(error);
      }
      const auto changed = state_->core->Apply(updates, ProcessCore::Clock::now());
      if (!changed) {
        return Error("process ended");
      }
      json answer = json::object();
      for (std::size_t i = 0; i < kSettingCount; ++i) {
        if ((*changed)[i]) {
          answer[kSettings[i].group][kSettings[i].name] = *updates[i];
        }
      }
      return Dump(answer);
    }
    return Error("unknown request " + verb);
  } catch (const std::exception &e) {
    return Error(std::string("internal error: ") + e.what());
  }
}

} // namespace lumatrek::detail

// Parameters, metadata and the settings files in the storage directory.
#include "Internal.h"
#include "ProcessCore.h"
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>

namespace lumatrek::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string ReadFile(const fs::path &path) {
  std::ifstream file(path);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

void WriteFile(const fs::path &path, const std::string &text) { std::ofstream(path) << text; }

// Sorted, so a listing can be compared with a fixed list.
std::vector<std::string> Names(const fs::path &dir) {
  std::vector<std::string> names;
  for (const auto &entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Sends one request straight to the process's control handler, with no socket in between, and
// parses the JSON reply.
json Ask(ProcessHandle process, const std::string &request) {
  detail::ControlConnection connection(process);
  return json::parse(connection.Handle(request));
}

class StorageTest : public ::testing::Test {
protected:
  // Installs the captured log before each test and empties it, so Contains sees only this test's
  // lines. dir_ is a fresh temporary directory for each test.
  void SetUp() override {
    CapturedLog::Instance().Install();
    CapturedLog::Instance().Clear();
  }
  TempDir dir_;
};

TEST_F(StorageTest, SettingsPersistAcrossProcesses) {
  {
    Process first(dir_.String());
    ASSERT_NE(first.Get(), nullptr);
    // The reply to a set holds the values now in force, here the two that changed.
    EXPECT_EQ(Ask(first.Get(), R"({"set":{"in":{"gain":-12.5},"limiter":{"release":300}}})"),
              json::parse(R"({"in":{"gain":-12.5},"limiter":{"release":300.0}})"));
  }
  // The first process was destroyed at the closing brace, so the second can learn the values only
  // from the files.
  Process second(dir_.String());
  const json tree = Ask(second.Get(), R"({"get":null})");
  EXPECT_EQ(tree["in"]["gain"], -12.5);
  EXPECT_EQ(tree["limiter"]["release"], 300.0);
  // Only finished files: no temporary file is left behind.
  EXPECT_EQ(Names(dir_.Path()),
            (std::vector<std::string>{"lumatrek-onair.json", "lumatrek-state.json"}));
  EXPECT_EQ(json::parse(ReadFile(dir_.Path() / "lumatrek-state.json"))["in"]["gain"], -12.5);
}

TEST_F(StorageTest, FileNameParametersAndTheirReadOnlyFlags) {
  struct Case {
    const char *name;
    Pairs parameters;
    std::vector<std::string> files; // after a change and the exit
  };
  // Storage read-only writes nothing; state read-only writes only the on-air file, under its
  // default name. Names with a directory part are refused and the default names are used, and the
  // log names the refused one.
  const Case cases[] = {
      {"named",
       {{"STATE_FILENAME", "a.state"}, {"STATE_ONAIR", "a.onair"}},
       {"a.onair", "a.state"}},
      {"storage read-only", {{"STATE_FILENAME", "a.state"}, {"STORAGE_RO", "1"}}, {}},
      {"state read-only",
       {{"STATE_FILENAME", "a.state"}, {"STATE_RO", "1"}},
       {"lumatrek-onair.json"}},
      {"file mode", {{"FILE_MODE", "30"}}, {}},
      {"path in a name",
       {{"STATE_FILENAME", "../escape"}, {"STATE_ONAIR", "sub/x"}},
       {"lumatrek-onair.json", "lumatrek-state.json"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory per case, so each listing shows only that case's files.
    TempDir dir;
    {
      Process process(dir.String(), c.parameters);
      ASSERT_NE(process.Get(), nullptr);
      Ask(process.Get(), R"({"set":{"in":{"gain":-4}}})");
    }
    EXPECT_EQ(Names(dir.Path()), c.files);
  }
  EXPECT_TRUE(CapturedLog::Instance().Contains("../escape"));
}

TEST_F(StorageTest, StateReadOnlyReadsTheStateFile) {
  WriteFile(dir_.Path() / "lumatrek-state.json", R"({"in":{"gain":-9}})");
  {
    // With STATE_RO the file's -9 is loaded at start, but the later set of -1 reaches only the
    // on-air file.
    Process process(dir_.String(), {{"STATE_RO", "1"}});
    EXPECT_EQ(Ask(process.Get(), R"({"get":null})")["in"]["gain"], -9.0);
    Ask(process.Get(), R"({"set":{"in":{"gain":-1}}})");
  }
  EXPECT_EQ(json::parse(ReadFile(dir_.Path() / "lumatrek-state.json"))["in"]["gain"], -9);
  EXPECT_EQ(json::parse(ReadFile(dir_.Path() / "lumatrek-onair.json"))["in"]["gain"], -1.0);
}

TEST_F(StorageTest, CorruptStateFileIsKeptAsideAndDefaultsUsed) {
  // Truncated JSON with its closing braces missing, so it cannot be parsed.
  const std::string garbage = "{\"in\":{\"gain\":-3";
  WriteFile(dir_.Path() / "lumatrek-state.json", garbage);
  {
    Process process(dir_.String());
    ASSERT_NE(process.Get(), nullptr);
    EXPECT_EQ(Ask(process.Get(), R"({"get":null})")["in"]["gain"], 0.0);
    Ask(process.Get(), R"({"set":{"in":{"gain":-2}}})");
  }
  EXPECT_TRUE(CapturedLog::Instance().Contains("corrupt"));
  int asideCount = 0;
  for (const auto &name : Names(dir_.Path())) {
    // rfind at position 0 tests for a prefix: the copy kept aside begins with the state file's
    // name plus ".corrupt". There must be exactly one such file, holding the garbage byte for
    // byte.
    if (name.rfind("lumatrek-state.json.corrupt", 0) == 0) {
      ++asideCount;
      EXPECT_EQ(ReadFile(dir_.Path() / name), garbage);
    }
  }
  EXPECT_EQ(asideCount, 1);
  // A new state file is written with the change made after startup.
  EXPECT_EQ(json::parse(ReadFile(dir_.Path() / "lumatrek-state.json"))["in"]["gain"], -2.0);
}

TEST_F(StorageTest, BadEntriesInAStateFileAreSkippedOneByOne) {
  // "extra" and "old" are unknown, and the ceiling of 7 and the release "x" are bad; the gain of
  // -5 must still be taken.
  WriteFile(dir_.Path() / "lumatrek-state.json",
            R"({"in":{"gain":-5,"extra":1},"limiter":{"ceiling":7,"release":"x"},"old":3})");
  // The parameter sets the ceiling to -2, which the tree shows; the log must name both in.extra
  // and limiter.ceiling.
  Process process(dir_.String(), {{"limiter.ceiling", "-2"}});
  const json tree = Ask(process.Get(), R"({"get":null})");
  EXPECT_EQ(tree["in"]["gain"], -5.0);
  EXPECT_EQ(tree["limiter"]["ceiling"], -2.0);
  EXPECT_TRUE(CapturedLog::Instance().Contains("in.extra"));
  EXPECT_TRUE(CapturedLog::Instance().Contains("limiter.ceiling"));
}

TEST_F(StorageTest, MissingOrEmptyStorageDirectoryStillGivesAProcess) {
  // A directory that does not exist and an empty path both still give a working process; the
  // missing one is logged as "does not exist".
  for (const std::string &path : {(dir_.Path() / "not-there").string(), std::string()}) {
    Process process(path);
    ASSERT_NE(process.Get(), nullptr);
    Ask(process.Get(), R"({"set":{"in":{"gain":-4}}})");
  }
  EXPECT_TRUE(CapturedLog::Instance().Contains("does not exist"));
  // The missing subdirectory is not created either, so dir_ stays empty.
  EXPECT_TRUE(Names(dir_.Path()).empty());
}

TEST_F(StorageTest, ANewProcessSharingTheStateFileStartsFromTheSettingsInForce) {
  Process old(dir_.String());
  Ask(old.Get(), R"({"set":{"in":{"gain":-8}}})"); // not saved yet
  // The old process is still alive and has not saved. The replacement, with a different chunk
  // size, must see -8 anyway, so the value cannot come from the file.
  Process replacement(dir_.String(), {}, 128);
  EXPECT_EQ(Ask(replacement.Get(), R"({"get":null})")["in"]["gain"], -8.0);
}

TEST_F(StorageTest, SavesAreDelayedUntilTheSettingsRest) {
  using namespace std::chrono_literals;
  detail::StorageOptions options;
  options.directory = dir_.String();
  // A ProcessCore driven directly with chosen time points, so save timing is tested without
  // waiting.
  detail::ProcessCore core(64, detail::StateStore(options), {});
  const fs::path state = dir_.Path() / "lumatrek-state.json";
  // One hour after the clock's epoch. With nothing changed, SaveIfDue reports no pending save.
  const auto t0 = detail::ProcessCore::Clock::time_point{} + 1h;
  EXPECT_FALSE(core.SaveIfDue(t0).has_value());

  detail::SettingUpdates updates;
  updates[detail::kInGain] = -1.0;
  core.Apply(updates, t0);
  // Within the quiet time it answers when the save falls due, t0 + kSaveQuiet, and nothing is on
  // disk yet.
  EXPECT_EQ(core.SaveIfDue(t0 + 100ms), t0 + detail::ProcessCore::kSaveQuiet);
  EXPECT_FALSE(fs::exists(state));
  // At that time the file is written and no save is pending any more.
  EXPECT_FALSE(core.SaveIfDue(t0 + detail::ProcessCore::kSaveQuiet).has_value());
  EXPECT_EQ(json::parse(ReadFile(state))["in"]["gain"], -1.0);

  // A setting that keeps moving is still saved at the latest after kSaveLatest.
  auto now = t0 + 1s;
  const auto first = now;
  // A new value every 200 ms keeps the quiet time from running out, so each call reports a save
  // still pending until kSaveLatest after the first change.
  for (int step = 0; now < first + detail::ProcessCore::kSaveLatest; ++step, now += 200ms) {
    updates[detail::kInGain] = -2.0 - step;
    core.Apply(updates, now);
    ASSERT_TRUE(core.SaveIfDue(now).has_value());
  }
  // Once kSaveLatest has passed the save happens even though the value keeps moving, and the file
  // no longer holds -1.
  EXPECT_FALSE(core.SaveIfDue(now).has_value());
  EXPECT_NE(json::parse(ReadFile(state))["in"]["gain"], -1.0);
}

TEST(Parameters, FreeKeysSetInitialValuesAndBadOnesAreWarnedAbout) {
  CapturedLog::Instance().Install();
  CapturedLog::Instance().Clear();
  // in.gain sets its starting value. The release of 5000000 is refused and the tree shows 50;
  // "-1dB" is no number, so the ceiling stays 0; FILE_MODE -4 shows as -1. Each refused value and
  // unknown key is named in the log.
  Process process("", {{"in.gain", "-20"},
                       {"limiter.release", "5000000"},
                       {"limiter.ceiling", "-1dB"},
                       {"NO_SUCH_KEY", "1"},
                       {"STORAGE_RO", "maybe"},
                       {"FILE_MODE", "-4"}});
  ASSERT_NE(process.Get(), nullptr);
  const json tree = Ask(process.Get(), R"({"get":null})");
  EXPECT_EQ(tree["in"]["gain"], -20.0);
  EXPECT_EQ(tree["limiter"]["release"], 50.0);
  EXPECT_EQ(tree["limiter"]["ceiling"], 0.0);
  EXPECT_EQ(tree["process"]["file_mode"], -1);
  for (const char *word : {"limiter.release", "-1dB", "NO_SUCH_KEY", "maybe", "FILE_MODE"}) {
    EXPECT_TRUE(CapturedLog::Instance().Contains(word)) << word;
  }
}

TEST(Metadata, ListedWithDescriptionsAndShownInTheTree) {
  CapturedLog::Instance().Install();
  Process process("");
  const char **infos = lumatrek_GetMetadataInfos(process.Get());
  ASSERT_NE(infos, nullptr);
  std::vector<std::string> names;
  // Entries come in pairs, a name and then its description, and the list ends at a null name.
  for (const char **entry = infos; *entry != nullptr; entry += 2) {
    ASSERT_NE(entry[1], nullptr);
    names.emplace_back(entry[0]);
  }
  // The list is freed through the process that handed it out.
  lumatrek_FreeMetadataInfos(process.Get(), infos);
  ASSERT_FALSE(names.empty());

  lumatrek_SetMetadata(process.Get(), names[0].c_str(), "first");
  // The last write wins: the value with a stray 0xFF byte must still begin with "second"; what
  // happens to that byte is not checked.
  lumatrek_SetMetadata(process.Get(), names[0].c_str(), "second\xff");
  lumatrek_SetMetadata(process.Get(), "nosuchname", "x");
  const json metadata = Ask(process.Get(), R"({"get":null})")["metadata"];
  // The unknown name adds nothing: there is one entry only, and the name shows in the log.
  EXPECT_EQ(metadata.size(), 1u);
  EXPECT_EQ(metadata[names[0]].get<std::string>().rfind("second", 0), 0u);
  EXPECT_TRUE(CapturedLog::Instance().Contains("nosuchname"));
}

TEST(Logging, SeverityFiltersAndDebugLevelPasses) {
  CapturedLog::Instance().Install();
  CapturedLog::Instance().Clear();
  // At severity 2 the warning about the unknown key NOT_SHOWN is filtered out; at 3 the one for
  // VISIBLE_KEY appears.
  lumatrek_SetLogSeverity(2);
  { Process process("", {{"NOT_SHOWN", "1"}}); }
  EXPECT_FALSE(CapturedLog::Instance().Contains("NOT_SHOWN"));
  lumatrek_SetLogSeverity(3);
  { Process process("", {{"VISIBLE_KEY", "1"}}); }
  EXPECT_TRUE(CapturedLog::Instance().Contains("VISIBLE_KEY"));
  // With no callback the library's lines go nowhere. Installing the capture again must not bring
  // NOBODY_LISTENS back.
  lumatrek_SetLoggerCallback(nullptr);
  { Process process("", {{"NOBODY_LISTENS", "1"}}); }
  CapturedLog::Instance().Install();
  EXPECT_FALSE(CapturedLog::Instance().Contains("NOBODY_LISTENS"));
}

} // namespace
} // namespace lumatrek::test

namespace lumatrek::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string ReadText(const fs::path &path) {
  std::ifstream file(path);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// A state file that cannot be replaced: a directory with something in it stands in its
// place (a full disk or a lack of descriptors fails the same way), for any user, root too.
void BlockStateFile(const fs::path &state) {
  // Removes the file if it is there. create_directories then makes the directory with a child
  // inside, so the directory is never empty.
  fs::remove(state);
  fs::create_directories(state / "blocker");
}

// Persistence: a save that fails is kept, retried and written once the cause is gone; and
// at exit.
TEST(Persistence, AFailedSaveIsRetriedThroughTheControlPortAndWrittenLater) {
  CapturedLog::Instance().Install();
  CapturedLog::Instance().Clear();
  TempDir dir;
  const fs::path state = dir.Path() / "lumatrek-state.json";
  Process process(dir.String());
  const uint16_t port = FreeTcpPort();
  // Control over TCP starts before the file is blocked, so the first failure comes from the save
  // that follows the set.
  ASSERT_EQ(process.StartUpdate(port), 0);
  BlockStateFile(state);
  TcpConnection client(port);
  // The set is answered with 6 although the save behind it fails.
  ASSERT_EQ(json::parse(client.Ask(R"({"set":{"in":{"gain":6}}})"))["in"]["gain"], 6.0);
  ASSERT_TRUE(CapturedLog::Instance().Await("Cannot save the settings"));
  fs::remove_all(state);
  // The retry logs once it succeeded, after the file is in place. The pause between retries
  // doubles up to a minute, and a slow machine may have let a few fail before the removal.
  ASSERT_TRUE(CapturedLog::Instance().Await("Settings saved after", 3 * kSafetyMs));
  EXPECT_EQ(json::parse(ReadText(state))["in"]["gain"], 6.0);
}

TEST(Persistence, AFailedSaveNamesEveryFileThatFailed) {
  TempDir dir;
  detail::StorageOptions options;
  options.directory = dir.String();
  detail::StateStore store(options);
  // Both files are blocked. The error must name both, so Save still tries the second after the
  // first fails.
  BlockStateFile(dir.Path() / options.stateName);
  BlockStateFile(dir.Path() / options.onAirName);
  std::string error;
  EXPECT_FALSE(store.Save(detail::SettingValues{}, &error));
  EXPECT_NE(error.find(options.stateName), std::string::npos) << error;
  EXPECT_NE(error.find(options.onAirName), std::string::npos) << error;
}

TEST(Persistence, RetriesBackOffAndTheExitSavesWhatIsStillUnsaved) {
  using namespace std::chrono_literals;
  CapturedLog::Instance().Install();
  CapturedLog::Instance().Clear();
  TempDir dir;
  const fs::path state = dir.Path() / "lumatrek-state.json";
  detail::StorageOptions options;
  options.directory = dir.String();
  detail::ProcessCore core(64, detail::StateStore(options), {});
  // Blocked after the core exists, so only the save fails.
  BlockStateFile(state);
  const auto t0 = detail::ProcessCore::Clock::time_point{} + 1h;
  detail::SettingUpdates updates;
  updates[detail::kInGain] = 6.0;
  core.Apply(updates, t0);
  // The first try comes once the quiet time since the change has passed.
  const auto firstTry = t0 + detail::ProcessCore::kSaveQuiet;
  const auto retry = core.SaveIfDue(firstTry);
  ASSERT_TRUE(retry.has_value()) << "a failed save stays due";
  EXPECT_GT(*retry, firstTry);
  const auto second = core.SaveIfDue(*retry);
  ASSERT_TRUE(second.has_value());
  // Each failure pushes the next try further out than the previous gap.
  EXPECT_GT(*second - *retry, *retry - firstTry) << "the pause grows";
  const std::string log = CapturedLog::Instance().Text();
  // find and rfind return the same position only when "Cannot save" appears once.
  EXPECT_EQ(log.find("Cannot save"), log.rfind("Cannot save")) << "one line per run of failures";
  fs::remove_all(state);
  // With the block gone, Leave writes what is still unsaved.
  core.Leave(); // the exit
  EXPECT_EQ(json::parse(ReadText(state))["in"]["gain"], 6.0);
}

// Two processes of one program and one state file, created overlapping: the newcomer takes
// the settings in force, changes through either reach the file, and the replaced one never
// writes after the newcomer has started.
TEST(Persistence, OverlappingProcessesOfOneStateFileLoseNothing) {
  CapturedLog::Instance().Install();
  TempDir dir;
  const fs::path state = dir.Path() / "lumatrek-state.json";
  auto old = std::make_unique<Process>(dir.String());
  const uint16_t port = FreeTcpPort();
  ASSERT_EQ(old->StartUpdate(port), 0);
  TcpConnection toOld(port);
  ASSERT_FALSE(toOld.Ask(R"({"set":{"in":{"gain":-6}}})").empty()); // not saved yet

  // Created while old still lives, on the same port; its StartUpdate must succeed.
  Process successor(dir.String(), {}, 128);
  ASSERT_EQ(successor.StartUpdate(port), 0);
  TcpConnection toNew(port);
  EXPECT_EQ(json::parse(toNew.Ask(R"({"get":null})"))["in"]["gain"], -6.0);
  // A change through the connection the old process kept reaches the shared settings.
  ASSERT_FALSE(toOld.Ask(R"({"set":{"limiter":{"ceiling":-2}}})").empty());
  // The change made through the old process's connection shows in the successor's tree.
  EXPECT_EQ(json::parse(toNew.Ask(R"({"get":null})"))["limiter"]["ceiling"], -2.0);

  // From now on the old process must not write: make its writes visible by blocking the
  // file, then let it exit; the file stays blocked (untouched).
  BlockStateFile(state);
  old.reset();
  // The old process is gone and the directory still stands in place of the file.
  EXPECT_TRUE(fs::is_directory(state)) << "the replaced process wrote the state file";
  fs::remove_all(state);
  ASSERT_FALSE(toNew.Ask(R"({"set":{"in":{"gain":-9}}})").empty());
  // Exit saves both the change sent through the old connection (ceiling -2) and the one sent
  // through the new connection (gain -9).
  successor.Exit();
  const json saved = json::parse(ReadText(state));
  EXPECT_EQ(saved["in"]["gain"], -9.0);
  EXPECT_EQ(saved["limiter"]["ceiling"], -2.0);
}

// The state file is read without blocking and only when it is a regular file of a sane
// size; a link to one (a mounted configuration) is followed.
TEST(Persistence, StateFileThatIsNoRegularFileIsRefusedWithoutBlocking) {
  CapturedLog::Instance().Install();
  struct Case {
    const char *name;
    std::function<void(const fs::path &)> make;
    double gain;        // what the process starts with
    const char *reason; // of the refusal
  };
  // A FIFO would block an ordinary open until a writer came. 2 << 20 spaces make 2097152 bytes,
  // over the 1048576-byte limit. The sparse file has 2^32 + 1 bytes, which cut to 32 bits would be
  // only 1.
  const Case cases[] = {
      {"fifo", [](const fs::path &p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, 0.0,
       "not a regular file"},
      {"oversized",
       [](const fs::path &p) {
         std::ofstream(p) << R"({"in":{"gain":-5}})" << std::string(2 << 20, ' ');
       },
       0.0, "larger than 1048576 bytes"},
      // Sizes beyond 32 bits are seen as they are on 32-bit targets too (a sparse file).
      {"beyond 4 GiB",
       [](const fs::path &p) {
         std::ofstream(p) << R"({"in":{"gain":-5}})";
         // truncate extends the file without writing data, so it takes up little disk space.
         ASSERT_EQ(::truncate(p.c_str(), (off_t{1} << 32) + 1), 0);
       },
       0.0, "larger than 1048576 bytes"},
      {"directory", [](const fs::path &p) { fs::create_directories(p); }, 0.0,
       "not a regular file"},
      {"link to a regular file",
       [](const fs::path &p) {
         std::ofstream(p.string() + ".real") << R"({"in":{"gain":-5}})";
         // The link is followed, so the real file's -5 is loaded.
         fs::create_symlink(p.string() + ".real", p);
       },
       -5.0, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    CapturedLog::Instance().Clear();
    TempDir dir;
    c.make(dir.Path() / "lumatrek-state.json");
    Process process(dir.String()); // a blocking read would hang here
    ASSERT_NE(process.Get(), nullptr);
    detail::ControlConnection connection(process.Get());
    // A refused file leaves the gain at its default of 0.
    EXPECT_EQ(json::parse(connection.Handle(R"({"get":null})"))["in"]["gain"], c.gain);
    if (c.reason != nullptr) {
      // The log line gives the reason in parentheses after "cannot be used".
      EXPECT_TRUE(CapturedLog::Instance().Contains("cannot be used (" + std::string(c.reason)))
          << c.reason;
    }
  }
}

} // namespace
} // namespace lumatrek::test

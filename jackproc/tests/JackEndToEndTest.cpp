// The built jackproc against a real JACK server of the test's own (dummy driver): its ports
// and their connections, the audio through it, periods that do not fit the chunk, and the
// ways it ends.
//
// Verdicts never rest on timing. The probe client judges each period it gets back on its own
// (the dummy driver runs late now and then on a loaded machine, and a late cycle may hand the
// probe a period written by halves), so the tests wait until enough periods have come back
// whole, and fail only on samples that the signal never holds or when the wait's limit passes.

#include "JackProbe.h"
#include "JackprocRun.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <sstream>

namespace {

using namespace jackproctest;
using Connection = JackProbe::Connection;

// The end of a jackproc run: the status, the shutdown lines (after the text given, when one
// is), and one close of a client or none.
void ExpectEnd(JackprocRun &jackproc, int code, const std::string &after = "",
               const char *closes = "1\n") {
  const ExitStatus end = jackproc.Wait();
  ASSERT_TRUE(end.exited);
  EXPECT_EQ(end.code, code) << jackproc.Log();
  const std::string log = jackproc.Log();
  const std::size_t from = log.find(after);
  ASSERT_NE(from, std::string::npos) << after << "\n" << log;
  const std::size_t stopping = log.find(" VERB5 MAIN stopping\n", from);
  ASSERT_NE(stopping, std::string::npos) << log;
  EXPECT_NE(log.find(" VERB5 MAIN exiting now\n", stopping), std::string::npos) << log;
  EXPECT_EQ(jackproc.Closes(), closes);
}

void StopWithSigint(JackprocRun &jackproc) {
  jackproc.Child().Signal(SIGINT);
  ExpectEnd(jackproc, 0);
}

std::size_t CountCorrupt(const std::vector<JackProbe::Period> &periods) {
  std::size_t count = 0;
  for (const JackProbe::Period &p : periods) {
    count += p.cycle == Cycle::corrupt ? 1 : 0;
  }
  return count;
}

// "calls runs shortest longest" of the planar processing calls, as the counter wrote them.
struct PlanarCounts {
  unsigned long calls = 0, runs = 0, shortest = 0, longest = 0;
};
PlanarCounts ReadPlanarCounts(const JackprocRun &jackproc) {
  PlanarCounts counts;
  std::istringstream(jackproc.PlanarCounts()) >> counts.calls >> counts.runs >> counts.shortest >>
      counts.longest;
  return counts;
}

struct PortsCase {
  const char *name;
  JackServer::Settings server;
  std::vector<std::string> args;
  const char *probeName;
  const char *client; // the name jackproc gets
  std::set<Connection> connections;
  std::vector<std::string> lines; // severity and text, in this order
};

TEST(JackprocEndToEnd, PortsAndTheirConnections) {
  const std::set<Connection> allFour = {{"system:capture_1", "lumatrek:in_1"},
                                        {"system:capture_2", "lumatrek:in_2"},
                                        {"lumatrek:out_1", "system:playback_1"},
                                        {"lumatrek:out_2", "system:playback_2"}};
  const PortsCase cases[] = {
      {"two physical ports each way", {}, {}, "probe", "lumatrek", allFour, {}},
      {"one physical port each way",
       {.capturePorts = 1, .playbackPorts = 1},
       {},
       "probe",
       "lumatrek",
       {{"system:capture_1", "lumatrek:in_1"}, {"lumatrek:out_1", "system:playback_1"}},
       {"ERROR JACK: connected only 1 input ports", "ERROR JACK: connected only 1 output ports"}},
      {"no physical ports",
       {.capturePorts = 0, .playbackPorts = 0},
       {},
       "probe",
       "lumatrek",
       {},
       {"WARN  JACK: no physical capture ports", "WARN  JACK: no physical playback ports"}},
      {"a session: no connections", {}, {"-S", "1234"}, "probe", "lumatrek", {}, {}},
      {"name taken and another rate",
       {.rate = 44100},
       {},
       "lumatrek",
       "lumatrek-01",
       {{"system:capture_1", "lumatrek-01:in_1"},
        {"system:capture_2", "lumatrek-01:in_2"},
        {"lumatrek-01:out_1", "system:playback_1"},
        {"lumatrek-01:out_2", "system:playback_2"}},
       {"INFO  unique name 'lumatrek-01' assigned to jack client",
        "INFO  JACK engine sample rate: 44100",
        "ERROR JACK is running at 44100 but process is for 48000",
        "INFO  JACK engine buffer sze: 256"}},
  };
  for (const PortsCase &c : cases) {
    SCOPED_TRACE(c.name);
    JackServer server(c.server);
    JackProbe probe(server.Name(), c.probeName);
    JackprocRun jackproc(server.Name(), c.args);
    ASSERT_TRUE(probe.AwaitPorts(c.client, true)) << jackproc.Log();
    StopWithSigint(jackproc);
    // The server tells the probe of every connection before it tells of the ports' removal.
    ASSERT_TRUE(probe.AwaitPorts(c.client, false));
    EXPECT_EQ(probe.ConnectionsOf(c.client), c.connections);
    const std::string log = jackproc.Log();
    std::size_t at = 0;
    for (const std::string &line : c.lines) {
      at = log.find(" " + line + "\n", at);
      ASSERT_NE(at, std::string::npos) << line << "\n" << log;
    }
  }
}

struct AudioCase {
  unsigned period;
  const char *chunkLine;
  unsigned long callsPerPeriod;
};

TEST(JackprocEndToEnd, SamplesComeBackUnchanged) {
  const AudioCase cases[] = {
      {256, "INFO  Selecting processing frames per chunk=256\n", 1},
      {320, "INFO  Selecting processing frames per chunk=64 (direct divider)\n", 5},
  };
  for (const AudioCase &c : cases) {
    SCOPED_TRACE("period " + std::to_string(c.period));
    JackServer server({.period = c.period});
    JackProbe probe(server.Name(), "probe");
    JackprocRun jackproc(server.Name());
    ASSERT_TRUE(probe.AwaitPorts("lumatrek", true)) << jackproc.Log();
    ASSERT_TRUE(probe.ConnectTo("lumatrek"));
    ASSERT_TRUE(PollUntil([&] {
      return CountFrom(probe.Periods(), 0, c.period, Cycle::contiguous) >= 50;
    })) << jackproc.Log();
    StopWithSigint(jackproc);
    EXPECT_EQ(CountCorrupt(probe.Periods()), 0u);
    EXPECT_NE(jackproc.Log().find(c.chunkLine), std::string::npos) << jackproc.Log();
    // Every period processed whole, each in calls on consecutive chunks; fifty different
    // periods came back, so at least fifty were processed.
    const PlanarCounts counts = ReadPlanarCounts(jackproc);
    EXPECT_GE(counts.runs, 50u);
    EXPECT_EQ(counts.calls, counts.runs * c.callsPerPeriod);
    EXPECT_EQ(counts.shortest, c.callsPerPeriod);
    EXPECT_EQ(counts.longest, c.callsPerPeriod);
  }
}

// The period changes under the running client to one that is no multiple of its chunk (64)
// and back. Meanwhile the outputs are silent rather than stale, a line is logged per period,
// and the client keeps being called, so it processes again once the period fits.
TEST(JackprocEndToEnd, PeriodThatDoesNotFitGivesSilenceUntilItFitsAgain) {
  JackServer server({.period = 320});
  JackProbe probe(server.Name(), "probe");
  JackprocRun jackproc(server.Name());
  ASSERT_TRUE(probe.AwaitPorts("lumatrek", true)) << jackproc.Log();
  ASSERT_TRUE(probe.ConnectTo("lumatrek"));
  ASSERT_TRUE(
      PollUntil([&] { return CountFrom(probe.Periods(), 0, 320, Cycle::contiguous) >= 20; }));

  const std::size_t smaller = probe.Periods().size();
  ASSERT_EQ(jack_set_buffer_size(probe.Client(), 100), 0);
  ASSERT_TRUE(
      PollUntil([&] { return CountFrom(probe.Periods(), smaller, 100, Cycle::silent) >= 50; }));
  EXPECT_TRUE(
      jackproc.AwaitLog(" ERROR JACK bad number of frames 100 (expect a multiple of 64)\n"));

  const std::size_t back = probe.Periods().size();
  ASSERT_EQ(jack_set_buffer_size(probe.Client(), 320), 0);
  ASSERT_TRUE(
      PollUntil([&] { return CountFrom(probe.Periods(), back, 320, Cycle::contiguous) >= 20; }));
  StopWithSigint(jackproc);

  const std::vector<JackProbe::Period> periods = probe.Periods();
  EXPECT_EQ(CountCorrupt(periods), 0u);
  // The first short period may still carry what was processed last; from the first silent one
  // on, every short period is silent.
  bool silentSeen = false;
  for (std::size_t i = smaller; i < periods.size(); ++i) {
    if (periods[i].frames == 100) {
      silentSeen = silentSeen || periods[i].cycle == Cycle::silent;
      EXPECT_TRUE(!silentSeen || periods[i].cycle == Cycle::silent) << "period " << i;
    }
  }
  const PlanarCounts counts = ReadPlanarCounts(jackproc);
  EXPECT_EQ(counts.calls, counts.runs * 5);
  EXPECT_EQ(counts.shortest, 5u);
  EXPECT_EQ(counts.longest, 5u);
}

// A supervisor must see the lost audio: the run ends in order, but as a failure.
TEST(JackprocEndToEnd, ServerGoingAwayEndsInOrderAsAFailure) {
  JackServer server({});
  auto probe = std::make_unique<JackProbe>(server.Name(), "probe");
  JackprocRun jackproc(server.Name());
  // The set-up is over once the physical ports are connected, its last step.
  ASSERT_TRUE(PollUntil([&] { return probe->ConnectionsOf("lumatrek").size() == 4; }))
      << jackproc.Log();
  probe.reset();
  server.Stop();
  ExpectEnd(jackproc, 1, " ERROR JACK server went away\n");
}

// A step that fails after the client is open closes the client once and ends in order, with
// status 1; an instance made before is stopped by the shutdown.
TEST(JackprocEndToEnd, FailedSetUpClosesTheClientOnceAndFails) {
  const struct {
    const char *step;
    const char *line;
  } cases[] = {{"parameters", " FATAL Failed to create the processing instance: std::bad_alloc\n"},
               {"port", " ERROR not enough JACK ports available\n"},
               {"activate", " ERROR JACK: cannot activate client\n"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.step);
    JackServer server({});
    JackprocRun jackproc(server.Name(), {}, {{"SETUP_FAULT", c.step}});
    ExpectEnd(jackproc, 1, c.line);
    // The instance is made (or tried) from the period before the failure.
    const std::string log = jackproc.Log();
    EXPECT_LT(log.find(" INFO  Selecting processing frames per chunk=256\n"), log.find(c.line))
        << log;
  }
}

} // namespace

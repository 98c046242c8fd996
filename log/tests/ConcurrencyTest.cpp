/*
 * Two stress tests. In the first, four producers push through LOG_RT into the replay ring while
 * three consumers drain it at the same time. Each printed message is then parsed back into its
 * producer and index, to show no record appears twice and that printed plus newly dropped records
 * add up to everything logged. In the second, eight threads write through a colour console
 * appender into a memory file. Each line must match the complete format, and each writer's lines
 * must keep their order and their own padding.
 */
#include "testsupport/LogCapture.h"
#include "testsupport/StderrRedirect.h"

#include "plog/ColorConsoleAppender.h"
#include "plog/Log.h"
#include "plog/ReplayRing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

namespace {

using testsupport::LogRecorder;

TEST(ReplayRingConcurrency, ConcurrentProducersAndDrainsPrintEachRecordOnce) {
  LogRecorder capture;
  plog::init<0>(plog::debug, &capture);
  StartReplayCapture();
  plog::setMaxSeverity(plog::debug);
  // Empties the process-wide ring and takes a baseline of the drop counter, so records and drops
  // left by earlier tests are not counted here.
  DrainReplayRing();
  capture.Clear();
  const std::uint64_t dropsBefore = GetReplayDropCount();

  constexpr int producers = 4;
  constexpr int consumers = 3;
  constexpr int perProducer = 20000;
  // Counts the producers still running. Consumers keep draining until it reaches zero.
  std::atomic<int> running{producers};
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p) {
    threads.emplace_back([p, &running] {
      for (int i = 0; i < perProducer; ++i) {
        LOG_RT(plog::info) << p << ' ' << i;
      }
      running.fetch_sub(1);
    });
  }
  for (int c = 0; c < consumers; ++c) {
    threads.emplace_back([&running] {
      while (running.load() > 0) {
        DrainReplayRing();
      }
      // One more drain after the loop picks up records pushed between a consumer's last drain and
      // the final decrement.
      DrainReplayRing();
    });
  }
  for (std::thread &thread : threads) {
    thread.join();
  }
  // After every thread has joined, this drain on the main thread leaves nothing in the ring before
  // counting.
  DrainReplayRing();

  // Each record is printed once or counted as dropped, never both, never twice.
  std::vector<std::vector<bool>> seen(producers, std::vector<bool>(perProducer, false));
  std::uint64_t printed = 0;
  for (const testsupport::LogRecord &record : capture.Records()) {
    std::istringstream fields(record.message);
    int p = -1;
    int i = -1;
    fields >> p >> i;
    ASSERT_TRUE(p >= 0 && p < producers && i >= 0 && i < perProducer) << record.message;
    EXPECT_FALSE(seen[p][i]) << "printed twice: " << record.message;
    seen[p][i] = true;
    ++printed;
  }
  // For example, 4 × 20000 = 80000 statements. If 70000 were printed, the drop counter must have
  // grown by exactly 10000.
  EXPECT_EQ(printed + (GetReplayDropCount() - dropsBefore), std::uint64_t{producers} * perProducer);
  EXPECT_GT(printed, 0u);
  plog::get<0>()->clearAppenders();
}

TEST(ConsoleConcurrency, LinesOfManyThreadsComeOutWhole) {
  testsupport::MemFile file;
  constexpr int writers = 8;
  constexpr int perWriter = 500;
  {
    // The redirect and the appender live only in this block, so stderr is restored before the file
    // is read.
    const testsupport::StderrRedirect redirect(file.fd());
    plog::ColorConsoleAppender<plog::TxtFormatterMilli, true> appender;
    plog::init<0>(plog::info, &appender);
    plog::get<0>()->setMaxSeverity(plog::info);
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
      threads.emplace_back([w] {
        // Writer w pads with 100 + 37·w copies of the letter 'a' + w. Writer 3, for instance, gets
        // 211 'd's, so text from two lines mixed together would break the match below.
        const std::string padding(100 + w * 37, static_cast<char>('a' + w));
        for (int i = 0; i < perWriter; ++i) {
          LOG_CONSOLE(plog::warning) << "writer " << w << " line " << i << ' ' << padding;
        }
      });
    }
    for (std::thread &thread : threads) {
      thread.join();
    }
    plog::get<0>()->clearAppenders();
  }

  const std::regex whole(
      R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} WARN  writer (\d) line (\d+) ([a-h]+))");
  std::vector<int> next(writers, 0);
  std::istringstream lines(file.read());
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, whole)) << line;
    const int w = std::stoi(match[1]);
    // next[w] expects each writer's lines in its own order, 0 to 499, however the writers
    // interleave.
    EXPECT_EQ(std::stoi(match[2]), next[w]++);
    EXPECT_EQ(match[3].str(), std::string(100 + w * 37, static_cast<char>('a' + w)));
    ++count;
  }
  // 8 writers × 500 lines = 4000 whole lines, so no line was lost or split in two.
  EXPECT_EQ(count, writers * perWriter);
}

} // namespace

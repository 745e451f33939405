/*
 * Checks the log filter, the text of a log line and the daily log files against fixed
 * expectations. Times come from at(), which builds them from UTC calendar fields, so an expected
 * line can be written out in full, down to its microseconds. The file cases open a sink, push
 * lines under chosen times and read the files back only after drain_and_stop, since pushed lines
 * wait in a queue first. Their folders carry the process id, which keeps test processes running at
 * the same time apart.
 */
#include "main/logger.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace corvanth::logging {
namespace {

using L = log::Level;

// A part without "=" is either a level, which sets the default, or a target, which is then open
// down to Trace. A target's rule also covers names nested below it: with "corvanth=warn,info",
// Info is refused for "corvanth::server" but allowed for "other". Targets that no rule covers stay
// off when no default is given. Malformed input falls back to "info", while an empty expression or
// bare commas enable nothing, not even Error.
TEST(LogFilter, Expressions) {
  struct Case {
    std::string_view expr;
    L level;
    std::string_view target;
    bool want;
  };
  const Case cases[] = {
      {"info", L::Info, "corvanth", true},
      {"info", L::Debug, "corvanth", false},
      {"INFO", L::Info, "h2", true},
      {"warn", L::Info, "corvanth", false},
      {"warn", L::Warn, "corvanth::server", true},
      {"debug", L::Debug, "curl", true},
      {"3", L::Info, "x", true},
      {"0", L::Error, "x", false},
      {"5", L::Trace, "x", true},
      {"off", L::Error, "corvanth", false},
      {"corvanth=warn,info", L::Info, "corvanth", false},
      {"corvanth=warn,info", L::Info, "corvanth::server", false},
      {"corvanth=warn,info", L::Warn, "corvanth::server", true},
      {"corvanth=warn,info", L::Info, "other", true},
      {"corvanth::server=debug", L::Info, "corvanth", false},
      {"corvanth::server=debug", L::Info, "other", false},
      {"corvanth::server=debug", L::Info, "corvanth::server", true},
      {"corvanth=error,corvanth::server=info", L::Info, "corvanth::server", true},
      {"corvanth=error,corvanth::server=info", L::Info, "corvanth::config", false},
      {"corvanth", L::Trace, "corvanth::config", true},
      {"corvanth", L::Trace, "other", false},
      {"corvanth=loud", L::Info, "corvanth", true},   // malformed: "info"
      {"corvanth=loud", L::Debug, "corvanth", false},
      {"=info", L::Info, "x", true},                  // malformed: "info"
      {"", L::Error, "corvanth", false},
      {",,", L::Error, "corvanth", false},
      {"info,,corvanth=off", L::Error, "corvanth", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Filter::parse(c.expr).enabled(c.level, c.target), c.want)
        << '"' << c.expr << "\" " << static_cast<int>(c.level) << ' ' << c.target;
  }
}

// timegm reads the fields as UTC, so the result does not depend on the machine's time zone. The
// microseconds are added afterwards because time_t is used here for whole seconds.
Clock::time_point at(int y, int mo, int d, int h, int mi, int s, int us) {
  std::tm tm{};
  // tm counts years from 1900 and months from 0: March 2025 is stored as 125 and 2.
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return Clock::from_time_t(timegm(&tm)) + std::chrono::microseconds(us);
}

TEST(LogLine, Format) {
  const auto t = at(2025, 3, 1, 9, 15, 2, 123456);
  // The level is right-aligned in five columns, hence two blanks before INFO and one before ERROR.
  // Thread numbers get at least two digits: 1 prints as 01, 123 stays as it is.
  EXPECT_EQ(format_line(t, L::Info, 1, "corvanth", "Starting CORVANTH v0.1.0", false),
            "2025-03-01T09:15:02.123456Z  INFO ThreadId(01) corvanth: Starting CORVANTH v0.1.0\n");
  // Without a thread number the whole ThreadId field goes, together with its blank.
  EXPECT_EQ(format_line(t, L::Error, std::nullopt, "corvanth::server", "x", false),
            "2025-03-01T09:15:02.123456Z ERROR corvanth::server: x\n");
  EXPECT_EQ(format_line(t, L::Warn, 123, "t", "m", false),
            "2025-03-01T09:15:02.123456Z  WARN ThreadId(123) t: m\n");
  // In colour the level's padding lies inside the green part, and the target is dimmed together
  // with its colon.
  EXPECT_EQ(format_line(t, L::Info, 7, "corvanth", "m", true),
            "\x1b[2m2025-03-01T09:15:02.123456Z\x1b[0m \x1b[32m INFO\x1b[0m ThreadId(07) "
            "\x1b[2mcorvanth:\x1b[0m m\n");
  // Later and earlier seconds, one after the other.
  const std::pair<Clock::time_point, std::string_view> times[] = {
      {at(2025, 3, 1, 9, 15, 3, 0), "2025-03-01T09:15:03.000000Z"},
      {at(2025, 12, 31, 23, 59, 59, 999999), "2025-12-31T23:59:59.999999Z"},
      {at(2026, 1, 1, 0, 0, 0, 7), "2026-01-01T00:00:00.000007Z"},
      {t, "2025-03-01T09:15:02.123456Z"},
      {at(1969, 12, 31, 23, 59, 59, 500000), "1969-12-31T23:59:59.500000Z"},
  };
  // The order matters: the times go forward, over a year's end, then back, so text kept from an
  // earlier second would show up. The last one lies half a second before the epoch; cutting it
  // towards zero would print 1970 instead of 23:59:59.500000.
  for (const auto& [when, text] : times) {
    EXPECT_EQ(format_line(when, L::Info, std::nullopt, "t", "m", false), std::string(text) + "  INFO t: m\n");
  }
}

TEST(LogLine, OutsideTextCannotBreakTheLine) {
  const auto t = at(2025, 3, 1, 9, 15, 2, 0);
  EXPECT_EQ(format_line(t, L::Info, std::nullopt, "t", "model=a\nb\r\x1b[31mred\x07\x7f\xc2\x9b\tz \xc3\xa9", false),
            "2025-03-01T09:15:02.000000Z  INFO t: model=a\\nb\\r\\u{1b}[31mred\\u{7}\\u{7f}\\u{9b}\tz \xc3\xa9\n");
}

TEST(LogLine, ThreadNumbersAreStablePerThread) {
  const auto mine = current_thread_number();
  EXPECT_EQ(current_thread_number(), mine);
  std::uint64_t other = 0;
  // join comes before the read of other, so the plain variable needs no lock.
  std::thread([&] { other = current_thread_number(); }).join();
  EXPECT_NE(other, mine);
}

TEST(LogFile, DailyNamesAppendAndParents) {
  const auto dir = std::filesystem::temp_directory_path() / ("corvanth-log-" + std::to_string(::getpid()));
  // Files left by an earlier process with the same id would be appended to and spoil the exact
  // comparison below.
  std::filesystem::remove_all(dir);
  const std::string name = (dir / "logs" / "gateway.log").string();
  EXPECT_EQ(log_file_path("gateway.log", at(2025, 3, 1, 23, 59, 59, 999999)), "gateway.log.2025-03-01");
  {
    // Room for 16 waiting lines, so the three pushes cannot overflow the queue.
    auto sink = FileSink::open(name, 16);
    ASSERT_TRUE(sink) << sink.error();
    (*sink)->push(at(2025, 3, 1, 23, 59, 59, 0), "a\n");
    (*sink)->push(at(2025, 3, 2, 0, 0, 0, 1), "b\n");
    (*sink)->push(at(2025, 3, 1, 12, 0, 0, 0), "c\n");
    (*sink)->drain_and_stop();
  }
  auto read = [](const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };
  // "c" is pushed after "b" but carries the earlier day: the file follows each line's own time,
  // and going back to a day appends to its file.
  EXPECT_EQ(read(name + ".2025-03-01"), "a\nc\n");
  EXPECT_EQ(read(name + ".2025-03-02"), "b\n");
  std::filesystem::remove_all(dir);
}

TEST(LogFile, FullQueueDropsNewLines) {
  const auto dir = std::filesystem::temp_directory_path() / ("corvanth-logq-" + std::to_string(::getpid()));
  auto sink = FileSink::open((dir / "q.log").string(), 0);
  ASSERT_TRUE(sink);
  (*sink)->push(Clock::now(), "x\n");
  // With a queue size of 0 the first line already finds no room. It is counted as dropped by the
  // time push returns.
  EXPECT_EQ((*sink)->dropped(), 1u);
  (*sink)->drain_and_stop();
  std::filesystem::remove_all(dir);
}

TEST(LogFile, UncreatableFolderFails) {
  // Folders cannot be made under /proc, not even by root, so the failure does not depend on the
  // user who runs the tests.
  auto sink = FileSink::open("/proc/no-such-dir/x.log", 4);
  ASSERT_FALSE(sink);
  EXPECT_NE(sink.error().find("cannot open log file"), std::string::npos);
}

}  // namespace
}  // namespace corvanth::logging

/*
 * Formats log events as single lines and passes them to background threads, one for standard
 * output and one for an optional file per UTC day. A level expression is parsed into a Filter,
 * which ProcessLogger publishes through an atomic pointer so that enabled() needs no lock.
 * ProcessLogger::write does not consult that filter itself; it builds one line with the thread
 * number for the console and one without it for the file, then pushes each to its own queue. A
 * full console queue makes the caller wait, while a full file queue drops the line. init_logging
 * sets g_logger, on which set_level and flush_logs depend.
 */
#include "main/logger.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <limits>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "common/os_error.hpp"
#include "common/text.hpp"

namespace corvanth::logging {
namespace {

// A single digit is cast straight to log::Level, so its meaning follows the numbering of that
// enum. Names match in either ASCII case. nullopt leaves it to try_parse to treat the word as a
// target or as an error.
std::optional<log::Level> level_named(std::string_view s) {
  if (s.size() == 1 && s[0] >= '0' && s[0] <= '5') return static_cast<log::Level>(s[0] - '0');
  std::string lower(s);
  for (char& c : lower) {
    // The range check comes first because the OR would also alter other characters: 'W' (0x57)
    // becomes 'w' (0x77), but '@' (0x40) would become a backquote (0x60).
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c | 0x20);
  }
  if (lower == "off") return log::Level::Off;
  if (lower == "error") return log::Level::Error;
  if (lower == "warn") return log::Level::Warn;
  if (lower == "info") return log::Level::Info;
  if (lower == "debug") return log::Level::Debug;
  if (lower == "trace") return log::Level::Trace;
  return std::nullopt;
}

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";

// Each text is padded on the left to five characters, so what follows the level starts in the same
// column.
std::string_view level_text(log::Level l) {
  switch (l) {
    case log::Level::Error: return "ERROR";
    case log::Level::Warn: return " WARN";
    case log::Level::Info: return " INFO";
    case log::Level::Debug: return "DEBUG";
    case log::Level::Trace: return "TRACE";
    case log::Level::Off: break;
  }
  return "  OFF";
}

std::string_view level_colour(log::Level l) {
  switch (l) {
    case log::Level::Error: return "\x1b[31m";
    case log::Level::Warn: return "\x1b[33m";
    case log::Level::Info: return "\x1b[32m";
    case log::Level::Debug: return "\x1b[34m";
    case log::Level::Trace: return "\x1b[35m";
    case log::Level::Off: break;
  }
  return "";
}

std::tm utc(Clock::time_point t) {
  const std::time_t secs = Clock::to_time_t(t);
  std::tm tm{};
  // gmtime_r fills the caller's struct instead of a shared static one, so several threads can
  // format times at once.
  gmtime_r(&secs, &tm);
  return tm;
}

// write may accept only part of the data, so the loop drops what was taken and offers the rest. An
// interrupted call took nothing and is repeated unchanged.
void write_all(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // the line is lost; logging goes on
    }
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Messages carry outside text (model names, upstream errors): control
// characters are written escaped, so a line stays one line and no terminal
// escape sequence from outside input is written raw.
void append_message(std::string& out, std::string_view m) {
  std::size_t i = 0;
  while (i < m.size()) {
    // Bytes from i up to j need no escape and are copied in one append; j stops at the next byte
    // that does, or at the end.
    std::size_t j = i;
    while (j < m.size()) {
      const auto c = static_cast<unsigned char>(m[j]);
      // Besides the ASCII controls this catches U+0080 to U+009F, which UTF-8 encodes as 0xc2
      // followed by 0x80 to 0x9f. Other characters that start with 0xc2, such as 0xc2 0xa9, pass
      // unchanged.
      if (c < 0x20 || c == 0x7f || (c == 0xc2 && j + 1 < m.size() &&
                                    static_cast<unsigned char>(m[j + 1]) >= 0x80 &&
                                    static_cast<unsigned char>(m[j + 1]) <= 0x9f)) {
        break;
      }
      ++j;
    }
    out.append(m.substr(i, j - i));
    if (j == m.size()) break;
    const auto c = static_cast<unsigned char>(m[j]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += '\t';
    } else if (c == 0xc2) {
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<unsigned char>(m[j + 1]));
      ++j;
    } else {
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", c);
    }
    i = j + 1;
  }
}

}  // namespace

// ---- filter

std::optional<std::vector<Filter::Directive>> Filter::try_parse(std::string_view expression) {
  // Splits at commas and trims each piece: "corvanth=warn,info" gives {"corvanth", Warn} and {"",
  // Info}. Empty pieces are skipped, so an empty expression yields an empty list, which is not an
  // error.
  std::vector<Directive> out;
  while (!expression.empty()) {
    const std::size_t comma = expression.find(',');
    std::string_view d = trim_blanks(expression.substr(0, comma));
    expression = comma == std::string_view::npos ? std::string_view{} : expression.substr(comma + 1);
    if (d.empty()) continue;
    const std::size_t eq = d.find('=');
    if (eq == std::string_view::npos) {
      // A word without '=' is a level for every target if it names one; otherwise it is taken as a
      // target with everything up to Trace enabled.
      if (auto l = level_named(d)) {
        out.push_back(Directive{"", *l});
      } else {
        out.push_back(Directive{std::string(d), log::Level::Trace});
      }
      continue;
    }
    std::string_view target = trim_blanks(d.substr(0, eq));
    auto level = level_named(trim_blanks(d.substr(eq + 1)));
    // One bad pair rejects the whole expression, including the directives already gathered; parse
    // then falls back to "info".
    if (target.empty() || !level) return std::nullopt;
    out.push_back(Directive{std::string(target), *level});
  }
  return out;
}

Filter Filter::parse(std::string_view expression) {
  Filter f;
  auto parsed = try_parse(expression);
  if (!parsed) parsed = try_parse("info");
  f.directives_ = std::move(*parsed);
  return f;
}

// With "corvanth=warn,info", the target "corvanth::server" matches both directives and the longer
// prefix wins, so an Info event is refused there but accepted for a target outside corvanth. The
// prefix is compared as plain text, without regard to "::" boundaries.
bool Filter::enabled(log::Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const Directive& d : directives_) {
    if (target.substr(0, d.target.size()) != d.target) continue;
    // Longest prefix decides; of equal ones the later directive.
    if (best == nullptr || d.target.size() >= best->target.size()) best = &d;
  }
  // Off is tested separately because the numeric comparison below would accept an event whose own
  // level is Off.
  if (best == nullptr || best->level == log::Level::Off) return false;
  return static_cast<int>(level) <= static_cast<int>(best->level);
}

// ---- line format

std::uint64_t current_thread_number() {
  // Numbers are handed out in the order in which threads first ask. Relaxed ordering is enough,
  // since only the uniqueness of the number matters.
  static std::atomic<std::uint64_t> next{1};
  thread_local const std::uint64_t mine = next.fetch_add(1, std::memory_order_relaxed);
  return mine;
}

void append_line(std::string& out, Clock::time_point time, log::Level level,
                 std::optional<std::uint64_t> thread_id, std::string_view target,
                 std::string_view message, bool colour) {
  // The date and time to the second are formatted once per second and
  // thread; the microseconds every time.
  thread_local std::chrono::seconds cached_second{std::numeric_limits<std::int64_t>::min()};
  // Holds exactly the 19 characters of the date and time, without a terminator, so it has to be
  // appended with its size.
  thread_local std::array<char, 19> cached_text{};
  const auto since = std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch());
  // floor rounds towards the past, so the remainder stays between 0 and 999999 even before the
  // epoch: -0.3 s gives second -1 and 700000 microseconds.
  const auto second = std::chrono::floor<std::chrono::seconds>(since);
  if (second != cached_second) {
    const std::tm tm = utc(Clock::time_point(std::chrono::duration_cast<Clock::duration>(second)));
    fmt::format_to_n(cached_text.data(), cached_text.size(), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}",
                     tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    cached_second = second;
  }
  auto us = static_cast<unsigned>((since - second).count());
  std::array<char, 8> fraction{'.', '0', '0', '0', '0', '0', '0', 'Z'};
  // Fills the digits from the right: 1234 microseconds become ".001234Z". Stopping at index 1
  // keeps the dot and keeps the unsigned index from wrapping below zero.
  for (std::size_t i = 6; i >= 1; --i, us /= 10) fraction[i] = static_cast<char>('0' + us % 10);
  // The fixed parts take 50 characters without colour and with a two-digit thread number. Colour
  // codes or escapes can still make the string grow.
  out.reserve(out.size() + 64 + target.size() + message.size());
  if (colour) out += kDim;
  out.append(cached_text.data(), cached_text.size());
  out.append(fraction.data(), fraction.size());
  if (colour) out += kReset;
  out += ' ';
  if (colour) out += level_colour(level);
  out += level_text(level);
  if (colour) out += kReset;
  out += ' ';
  if (thread_id) {
    thread_local std::uint64_t cached_id = 0;
    thread_local std::string cached_thread;
    // The text is cached per calling thread but keyed by the number passed in, since a caller of
    // format_line may pass a number other than its own. The empty test covers the first call, even
    // for number 0.
    if (cached_thread.empty() || cached_id != *thread_id) {
      cached_thread = fmt::format("ThreadId({:02}) ", *thread_id);
      cached_id = *thread_id;
    }
    out += cached_thread;
  }
  if (colour) out += kDim;
  out += target;
  out += ':';
  if (colour) out += kReset;
  out += ' ';
  append_message(out, message);
  out += '\n';
}

std::string format_line(Clock::time_point time, log::Level level,
                        std::optional<std::uint64_t> thread_id, std::string_view target,
                        std::string_view message, bool colour) {
  std::string out;
  append_line(out, time, level, thread_id, target, message, colour);
  return out;
}

std::string log_file_path(std::string_view name, Clock::time_point time) {
  const std::tm tm = utc(time);
  return fmt::format("{}.{:04}-{:02}-{:02}", name, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

bool colour_from_environment() {
  const char* v = std::getenv("NO_COLOR");
  return v == nullptr || *v == '\0';
}

// ---- file sink

struct FileSink::State {
  std::string name;
  std::size_t capacity;
  // Guards queue, stopping and dropped. The fd and open_path are used without it: by open() before
  // the writer starts, by the writer while it runs, and by drain_and_stop() after the join.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::pair<Clock::time_point, std::string>> queue;
  bool stopping = false;
  std::uint64_t dropped = 0;
  int fd = -1;
  std::string open_path;
  std::thread writer;

  // Opens (appending, creating folders) the file of `time`'s UTC day.
  Result<void, std::string> ensure_file(Clock::time_point time) { return ensure_path(log_file_path(name, time)); }
  Result<void, std::string> ensure_path(const std::string& path) {
    if (fd >= 0 && path == open_path) return {};
    std::error_code ec;
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    // The error code is not examined: if the folder could not be made, the open below fails and
    // reports the reason.
    if (!parent.empty()) std::filesystem::create_directories(parent, ec);
    // O_APPEND lets a restart on the same day continue the existing file instead of overwriting
    // its beginning.
    const int f = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (f < 0) {
      return fail(fmt::format("cannot open log file \"{}\": {}", path, OsError::from_errno(errno).text()));
    }
    // The previous file is closed only once the new one is open, so after a failure fd and
    // open_path still describe the same file and the next line tries again.
    if (fd >= 0) ::close(fd);
    fd = f;
    open_path = path;
    return {};
  }

  void run() {
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait(lock, [&] { return stopping || !queue.empty(); });
      // Stopping ends the loop only when the queue is empty, so lines accepted before the stop are
      // still processed.
      if (queue.empty() && stopping) return;
      // Taking the whole queue lets push() go on while the batch is written without the lock. The
      // clear() is needed because a moved-from deque has no guaranteed content.
      auto batch = std::move(queue);
      queue.clear();
      lock.unlock();
      // One write per file for the whole batch.
      std::string out;
      for (auto& [time, line] : batch) {
        const std::string path = log_file_path(name, time);
        // The gathered lines belong to open_path, so they must be written before ensure_path
        // replaces fd.
        if (!out.empty() && path != open_path) {
          write_all(fd, out);  // the day changed: the gathered lines go to their own day's file
          out.clear();
        }
        // A line whose file cannot be opened is left out; the rest of the batch continues.
        if (ensure_path(path)) out += line;
      }
      if (fd >= 0 && !out.empty()) write_all(fd, out);
      lock.lock();
    }
  }
};

FileSink::FileSink(std::unique_ptr<State> s) : state_(std::move(s)) {}

FileSink::~FileSink() { drain_and_stop(); }

Result<std::unique_ptr<FileSink>, std::string> FileSink::open(std::string name, std::size_t capacity) {
  auto state = std::make_unique<State>();
  state->name = std::move(name);
  state->capacity = capacity;
  // Opening today's file before the thread exists turns a bad path into a start-up error for the
  // caller.
  if (auto opened = state->ensure_file(Clock::now()); !opened) return fail(std::move(opened).error());
  try {
    // The thread keeps a raw pointer. It stays valid because moving the unique_ptr into the
    // FileSink does not move the State itself.
    State* s = state.get();
    state->writer = std::thread([s] { s->run(); });
  } catch (const std::exception& e) {
    return fail(fmt::format("cannot start the log file writer: {}", e.what()));
  }
  return std::unique_ptr<FileSink>(new FileSink(std::move(state)));
}

void FileSink::push(Clock::time_point time, std::string line) {
  {
    std::lock_guard lock(state_->mu);
    // The limit counts lines still queued; a batch the writer has already taken no longer counts.
    if (state_->queue.size() >= state_->capacity) {
      ++state_->dropped;
      return;
    }
    state_->queue.emplace_back(time, std::move(line));
  }
  state_->cv.notify_one();
}

void FileSink::drain_and_stop() {
  // Makes a repeated call harmless, such as the destructor running after an explicit stop: a
  // joined thread is no longer joinable.
  if (!state_ || !state_->writer.joinable()) return;
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
  }
  state_->cv.notify_one();
  // The join has to precede the close, since the writer uses fd until it returns.
  state_->writer.join();
  if (state_->fd >= 0) ::close(state_->fd);
  state_->fd = -1;
}

std::uint64_t FileSink::dropped() const {
  std::lock_guard lock(state_->mu);
  return state_->dropped;
}

// ---- console writer

namespace {

// Standard output written by one background thread: the first line after a
// quiet spell wakes it, and what else is logged within kGather (or up to
// kBatch bytes) goes out in the same write, so a busy worker pays neither a
// system call nor a wake-up per line. Beyond kConsoleBacklog queued bytes (a
// stalled reader), callers wait for room, as with a direct write.
class ConsoleWriter {
 public:
  static constexpr std::size_t kConsoleBacklog = 4 << 20;
  static constexpr std::size_t kBatch = 64 << 10;
  static constexpr std::chrono::milliseconds kGather{10};

  explicit ConsoleWriter(int fd) : fd_(fd), thread_([this] { run(); }) {}

  void push(std::string_view line) {
    std::unique_lock lock(mu_);
    // Room is checked before the line is added, so pending_ can exceed the limit by the last line,
    // and a single line longer than the limit still gets in.
    room_.wait(lock, [&] { return pending_.size() < kConsoleBacklog || stopping_; });
    if (stopping_) {
      lock.unlock();
      write_all(fd_, line);  // after the final flush: written directly
      return;
    }
    const std::size_t before = pending_.size();
    pending_.append(line);
    // The writer waits for just two changes: the buffer becoming non-empty and its size reaching
    // kBatch. With 65000 bytes pending, a 600-byte line crosses 65536 and wakes it; the next line
    // does not.
    const bool wake = before == 0 || (before < kBatch && pending_.size() >= kBatch);
    lock.unlock();
    if (wake) ready_.notify_one();
  }

  // Writes what is queued and stops; later lines are written directly.
  void drain() {
    {
      std::lock_guard lock(mu_);
      // Only the first call gets past this point, so the thread is joined once.
      if (stopping_) return;
      stopping_ = true;
    }
    ready_.notify_one();
    // Callers waiting for room must wake as well; they then see stopping_ and write their line
    // themselves.
    room_.notify_all();
    thread_.join();
  }

 private:
  void run() {
    std::string batch;
    std::unique_lock lock(mu_);
    for (;;) {
      ready_.wait(lock, [&] { return stopping_ || !pending_.empty(); });
      if (pending_.empty()) return;  // stopping with nothing left
      // Lines that follow within a moment go out in the same write.
      ready_.wait_for(lock, kGather, [&] { return stopping_ || pending_.size() >= kBatch; });
      // The swap hands the emptied batch back as pending_, so both strings keep their capacity and
      // are reused in turn.
      batch.swap(pending_);
      lock.unlock();
      room_.notify_all();
      write_all(fd_, batch);
      batch.clear();
      lock.lock();
    }
  }

  int fd_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::condition_variable room_;
  std::string pending_;
  bool stopping_ = false;
  // Declared last so that the mutex, the conditions and the buffer are constructed before the
  // thread starts using them.
  std::thread thread_;
};

}  // namespace

// ---- the installed logger

namespace {

class ProcessLogger final : public log::Logger {
  static constexpr std::size_t kKeptLine = 16 << 10;

 public:
  ProcessLogger(std::string_view expression, bool colour, std::unique_ptr<FileSink> file)
      : filter_(new Kept{std::string(expression), Filter::parse(expression)}),
        colour_(colour),
        file_(std::move(file)),
        console_(STDOUT_FILENO) {}

  // A new level expression; the filter it replaces is kept (a reader may
  // still be using it), which costs a few bytes per change of level.
  void set_filter(std::string_view expression) {
    // Serialises concurrent changes, so the comparison and the store work on the same current
    // filter. Readers do not take this lock.
    std::lock_guard lock(set_mu_);
    // Replaced filters are never freed, so an unchanged expression, as after a reload that did not
    // touch it, must not allocate another.
    if (filter_.load(std::memory_order_acquire)->expression == expression) return;
    // The release store pairs with the acquire load in enabled(): a reader that sees the new
    // pointer also sees the finished Filter behind it.
    filter_.store(new Kept{std::string(expression), Filter::parse(expression)}, std::memory_order_release);
  }

  void flush() {
    console_.drain();
    if (file_) file_->drain_and_stop();
  }

  bool enabled(log::Level level, std::string_view target) const noexcept override {
    return filter_.load(std::memory_order_acquire)->filter.enabled(level, target);
  }

  void write(log::Level level, std::string_view target, std::string_view message) noexcept override {
    try {
      // One time serves both lines, so console and file agree and the file's day matches the
      // printed date.
      const Clock::time_point now = Clock::now();
      // The console line is built in a buffer the thread keeps.
      thread_local std::string line;
      line.clear();
      append_line(line, now, level, current_thread_number(), target, message, colour_);
      console_.push(line);
      // Swapping with an empty string releases the memory, which clear() would keep for the life
      // of the thread.
      if (line.capacity() > kKeptLine) std::string().swap(line);  // an exceptionally long line
      if (file_) file_->push(now, format_line(now, level, std::nullopt, target, message, colour_));
    } catch (...) {
      // Out of memory: the event is lost.
    }
  }

 private:
  struct Kept {
    // Kept as text so that set_filter can recognise an unchanged expression.
    std::string expression;
    Filter filter;
  };
  std::atomic<const Kept*> filter_;
  std::mutex set_mu_;
  bool colour_;
  std::unique_ptr<FileSink> file_;
  ConsoleWriter console_;
};

// Counted in lines, not bytes, so the memory a full queue takes depends on the length of the
// lines.
constexpr std::size_t kFileQueueLines = 128000;

ProcessLogger* g_logger = nullptr;

}  // namespace

void flush_logs() {
  // Null is an expected case: main flushes after a failed start too, for example when the
  // configuration could not be loaded and init_logging was never reached.
  if (g_logger != nullptr) g_logger->flush();
}

void set_level(std::string_view expression) {
  if (g_logger != nullptr) g_logger->set_filter(expression);
}

Result<void, std::string> init_logging(std::string_view expression,
                                       const std::optional<std::string>& log_file) {
  std::unique_ptr<FileSink> file;
  if (log_file) {
    auto sink = FileSink::open(*log_file, kFileQueueLines);
    // The file is opened before anything is installed, so a failure here leaves g_logger null.
    if (!sink) return fail(std::move(sink).error());
    file = std::move(*sink);
  }
  // Installed once and kept for the life of the process.
  g_logger = new ProcessLogger(expression, colour_from_environment(), std::move(file));
  log::install(g_logger);
  return {};
}

}  // namespace corvanth::logging

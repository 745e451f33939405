// server/lifecycle/reload.hpp: a new configuration without a restart. The file that
// was loaded is read and validated again as at start-up; a good document
// becomes the next generation (requests already started finish on theirs),
// a bad one leaves the running configuration in place. Triggers: a change
// to the file (its folder is watched, so that rename-on-save and a link's
// target are seen; changes are gathered for 200 ms), SIGHUP, and
// POST /admin/reload.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>

#include "server/state/app_state.hpp"

namespace corvanth::server {

struct ReloadSettings {
  std::filesystem::path file;  // the configuration file that was loaded
  // Called with logging.level after each good reload; empty when the level
  // was given on the command line (it stays).
  std::function<void(std::string_view)> set_log_level;
};

class Reloader : public std::enable_shared_from_this<Reloader> {
 public:
  // Changes within this long make one reload; a steady stream of changes
  // still reloads at least once a second.
  static constexpr std::chrono::milliseconds kQuiet{200};
  static constexpr std::chrono::milliseconds kLongest{1000};

  Reloader(std::shared_ptr<LiveState> live, ReloadSettings settings);
  ~Reloader() = default;
  Reloader(const Reloader&) = delete;
  Reloader& operator=(const Reloader&) = delete;

  struct Outcome {
    bool loaded = false;
    std::uint64_t generation = 0;  // the generation serving now
    std::string changes;           // loaded: what changed
    std::string error;             // not loaded: why (the start-up error text)
  };
  // Reads the file again and, when it is good, publishes it. Safe from any
  // thread; reloads run one at a time. `trigger` names the cause in the log.
  Outcome reload(std::string_view trigger);
  // reload() on the reloads' own thread, so that reading, parsing and
  // comparing a large document never stalls a serving worker; the caller
  // waits on its own executor.
  boost::asio::awaitable<Outcome> reload_off_workers(std::string trigger);

  // Starts watching the file on `io`. Without inotify (or when the folder
  // cannot be watched) a WARN says so, and SIGHUP and the endpoint remain.
  // A change is reloaded on the reloads' own thread.
  void watch(boost::asio::io_context& io);

  // Stops the watch and waits for a reload that is running; no reload runs
  // after it. Before the io_context of the watch (and of any caller of
  // reload_off_workers) ends.
  void stop();

  // The watch saw the file (or a link to it) change: it is reloaded unless
  // it is still open for writing (its writer's close brings it back here).
  // Returns whether it was read.
  bool changed();

 private:
  struct Watch;
  Outcome reload_locked(std::string_view trigger);
  Outcome apply(std::string_view trigger, Result<std::string, config::ConfigError> text);

  std::shared_ptr<LiveState> live_;
  ReloadSettings settings_;
  std::mutex mu_;  // one reload at a time
  bool stopped_ = false;
  std::string last_text_;  // the bytes of the file last loaded (or found bad)
  bool gone_said_ = false;
  // The watch lives on its io_context (its pending read holds it); a
  // Reloader, which any thread may hold last, never owns it.
  std::weak_ptr<Watch> watch_;
};

}  // namespace corvanth::server

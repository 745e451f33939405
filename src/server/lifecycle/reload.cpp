#include "server/lifecycle/reload.hpp"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <array>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <system_error>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "common/log.hpp"
#include "config/changes.hpp"
#include "common/quoted.hpp"
#include "routing/proxy_error.hpp"
#include "common/socket_address.hpp"

namespace corvanth::server {
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// The settings the running process cannot take over: the listening socket,
// the HTTP client (its pools and limits) and the log file are made once, at
// start-up. `next` gets the running values back; the names are returned.
std::vector<std::string> keep_start_settings(const config::Config& running, config::Config& next) {
  std::vector<std::string> kept;
  const auto keep = [&](auto& field, const auto& value, std::string_view name) {
    if (field == value) return;
    field = value;
    kept.emplace_back(name);
  };
  keep(next.server.bind, running.server.bind, "server.bind");
  keep(next.server.upstream_timeout_secs, running.server.upstream_timeout_secs, "server.upstream_timeout_secs");
  keep(next.server.max_upstream_body_bytes, running.server.max_upstream_body_bytes,
       "server.max_upstream_body_bytes");
  keep(next.logging.file, running.logging.file, "logging.file");
  keep(next.state, running.state, "state");
  return kept;
}

}  // namespace

// The one thread reloads run on (a reload holds its Reloader alive while it
// runs; the thread lives as long as the process).
namespace {
asio::thread_pool& reload_thread() {
  static asio::thread_pool thread(1);
  return thread;
}
}  // namespace

// ---- the watch on the file's folder

// inotify on the folders of the file and of each link on the way to it. An
// event names an entry of a watched folder; those of the file, of a link on
// the way, or of a link's first step (a folder link swapped whole) count.
struct Reloader::Watch : std::enable_shared_from_this<Watch> {
  Watch(asio::io_context& io, int fd, std::weak_ptr<Reloader> r)
      : stream(io, fd), timer(io), reloader(std::move(r)) {}

  asio::posix::stream_descriptor stream;
  asio::steady_timer timer;
  std::weak_ptr<Reloader> reloader;
  fs::path file;
  std::map<int, fs::path> folders;                       // watch descriptor -> folder
  std::map<fs::path, std::set<std::string>> names;       // folder -> entry names that count
  std::array<char, 16384> buf{};
  bool pending = false;
  std::chrono::steady_clock::time_point first;

  static constexpr std::uint32_t kMask = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE |
                                         IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
  // A file created in place is being written: its writer's close (IN_CLOSE_WRITE)
  // says when it is whole. A link created in place is whole at once.
  static bool whole_after(const inotify_event& e, const fs::path& entry) {
    if ((e.mask & IN_CREATE) == 0) return true;
    std::error_code ec;
    return fs::is_symlink(entry, ec);
  }

  void follow(const fs::path& folder, const std::string& name) {
    const fs::path key = folder.empty() ? fs::path(".") : folder;
    if (names[key].insert(name).second && names[key].size() == 1) {
      const int wd = ::inotify_add_watch(stream.native_handle(), key.c_str(), kMask);
      if (wd < 0) {
        log::warn(log::kConfig, "Cannot watch {} for configuration changes: {}", quoted_form(key.string()),
                  std::error_code(errno, std::generic_category()).message());
        names.erase(key);
        return;
      }
      folders[wd] = key;
    }
  }

  // The file's folder and, through each link, the next one (at most 16 links).
  void follow_links() {
    fs::path p = file;
    for (int hop = 0; hop < 16; ++hop) {
      follow(p.parent_path(), p.filename().string());
      std::error_code ec;
      if (!fs::is_symlink(p, ec)) return;
      fs::path target = fs::read_symlink(p, ec);
      if (ec) return;
      if (target.is_relative()) {
        // A relative link's first step may itself be a link that is swapped
        // whole (a folder of versions behind a "current" link).
        if (auto first_step = target.begin(); first_step != target.end() && target.has_parent_path()) {
          follow(p.parent_path(), first_step->string());
        }
        target = p.parent_path() / target;
      }
      p = target.lexically_normal();
    }
  }

  void read() {
    stream.async_read_some(asio::buffer(buf), [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
      if (ec) return;
      self->on_events(n);
      self->read();
    });
  }

  void on_events(std::size_t n) {
    bool counts = false;
    for (std::size_t at = 0; at + sizeof(inotify_event) <= n;) {
      inotify_event e{};
      std::memcpy(&e, buf.data() + at, sizeof e);
      const std::string name = e.len > 0 ? std::string(buf.data() + at + sizeof e) : std::string();
      at += sizeof e + e.len;
      if ((e.mask & IN_Q_OVERFLOW) != 0) {
        counts = true;  // events were lost: look at the file
        continue;
      }
      auto folder = folders.find(e.wd);
      if (folder == folders.end()) continue;
      if ((e.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) != 0) {
        log::warn(log::kConfig, "The folder of the configuration file, {}, is gone: changes are no longer seen",
                  quoted_form(folder->second.string()));
        names.erase(folder->second);
        folders.erase(folder);
        continue;
      }
      if (names[folder->second].contains(name) && whole_after(e, folder->second / name)) counts = true;
    }
    if (counts) arm();
  }

  // Reloads once the file has been quiet for kQuiet, or kLongest after the
  // first change when changes keep coming.
  void arm() {
    const auto now = std::chrono::steady_clock::now();
    if (!pending) {
      pending = true;
      first = now;
    }
    timer.expires_at(std::min(now + kQuiet, first + kLongest));
    timer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (ec || !self->pending) return;
      self->pending = false;
      self->follow_links();  // a link may point elsewhere now
      // Reading, parsing and comparing happen off the serving workers.
      if (auto r = self->reloader.lock()) asio::post(reload_thread(), [r = std::move(r)] { (void)r->changed(); });
    });
  }
};

namespace {

// A pipe (`-c <(…)`), a socket or a device gives its content once (and a
// read may wait for a writer): it is never read again.
bool is_special(const fs::path& file) {
  struct stat st{};
  return ::stat(file.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

}  // namespace

Reloader::Reloader(std::shared_ptr<LiveState> live, ReloadSettings settings)
    : live_(std::move(live)), settings_(std::move(settings)) {
  if (is_special(settings_.file)) return;
  if (auto text = config::Config::read_text(settings_.file)) last_text_ = std::move(*text);
}

void Reloader::stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  if (auto w = watch_.lock()) {
    auto executor = w->stream.get_executor();
    asio::post(executor, [w = std::move(w)] {
      boost::system::error_code ec;
      w->stream.close(ec);
      w->timer.cancel();
      w->pending = false;
    });
  }
}

asio::awaitable<Reloader::Outcome> Reloader::reload_off_workers(std::string trigger) {
  // The caller waits on a timer of its own executor; the reload's thread
  // holds only a weak reference to it, so a caller that goes away (its
  // io_context ending) is never resumed from there.
  struct Wait {
    explicit Wait(const asio::any_io_executor& e) : timer(e, std::chrono::steady_clock::time_point::max()) {}
    asio::steady_timer timer;
    std::optional<Outcome> outcome;
  };
  auto wait = std::make_shared<Wait>(co_await asio::this_coro::executor);
  asio::post(reload_thread(), [self = shared_from_this(), weak = std::weak_ptr<Wait>(wait), trigger = std::move(trigger)] {
    std::lock_guard lock(self->mu_);
    if (self->stopped_) return;
    Outcome out = self->reload_locked(trigger);
    if (auto w = weak.lock()) {
      auto executor = w->timer.get_executor();
      asio::post(executor, [w = std::move(w), out = std::move(out)]() mutable {
        w->outcome = std::move(out);
        w->timer.cancel();
      });
    }
  });
  (void)co_await wait->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (!wait->outcome) {
    Outcome out;
    out.generation = live_->get()->status->generation.load(std::memory_order_relaxed);
    out.error = "The gateway is shutting down";
    co_return out;
  }
  co_return std::move(*wait->outcome);
}

void Reloader::watch(asio::io_context& io) {
  if (is_special(settings_.file)) return;  // nothing to see change
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) {
    log::warn(log::kConfig, "Configuration changes are not watched ({}); SIGHUP and POST /admin/reload still reload",
              std::error_code(errno, std::generic_category()).message());
    return;
  }
  auto w = std::make_shared<Watch>(io, fd, weak_from_this());
  w->file = settings_.file;
  w->follow_links();
  w->read();
  watch_ = w;
}

namespace {

// Whether some process has the file open for writing: a read lease is
// refused then (EAGAIN). Where a lease cannot be had at all (another
// owner's file, a file system without leases), the answer is no.
bool open_for_writing(const fs::path& file) {
  // A writer that opens the file in the instant the lease is held breaks
  // it, and the lease holder gets SIGIO, whose default action would end
  // the process: the gateway has no use for SIGIO.
  static const bool sigio_ignored = [] {
    std::signal(SIGIO, SIG_IGN);
    return true;
  }();
  (void)sigio_ignored;
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  bool writing = false;
  if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
    ::fcntl(fd, F_SETLEASE, F_UNLCK);
  } else {
    writing = errno == EAGAIN;
  }
  ::close(fd);
  return writing;
}

}  // namespace

bool Reloader::changed() {
  std::lock_guard lock(mu_);
  if (stopped_ || is_special(settings_.file)) return false;
  // Half a document is never loaded: a writer that still holds the file is
  // waited for (its close is the next change).
  if (open_for_writing(settings_.file)) {
    log::debug(log::kConfig, "The configuration file {} is still being written; it is read once closed",
               quoted_form(settings_.file.string()));
    return false;
  }
  auto text = config::Config::read_text(settings_.file);
  // A save that changed nothing (or a touch) is not a reload.
  if (text && !gone_said_ && *text == last_text_) return true;
  (void)apply("file change", std::move(text));
  return true;
}

Reloader::Outcome Reloader::reload(std::string_view trigger) {
  std::lock_guard lock(mu_);
  if (stopped_) {
    Outcome out;
    out.generation = live_->get()->status->generation.load(std::memory_order_relaxed);
    out.error = "The gateway is shutting down";
    return out;
  }
  return reload_locked(trigger);
}

Reloader::Outcome Reloader::reload_locked(std::string_view trigger) {
  if (is_special(settings_.file)) {
    const std::shared_ptr<const AppState> running = live_->get();
    Outcome out;
    out.generation = running->status->generation.load(std::memory_order_relaxed);
    out.error = fmt::format("Configuration file {} is not a regular file (a pipe, a socket or a device): it cannot "
                            "be read again", quoted_form(settings_.file.string()));
    running->status->reload_failures.fetch_add(1, std::memory_order_relaxed);
    log::error(log::kConfig, "Configuration reload from {} failed ({}); the running configuration stays: {}",
               quoted_form(settings_.file.string()), trigger, out.error);
    return out;
  }
  return apply(trigger, config::Config::read_text(settings_.file));
}

Reloader::Outcome Reloader::apply(std::string_view trigger, Result<std::string, config::ConfigError> text) {
  const std::shared_ptr<const AppState> running = live_->get();
  ConfigStatus& status = *running->status;
  Outcome out;
  out.generation = status.generation.load(std::memory_order_relaxed);
  const std::string file = quoted_form(settings_.file.string());
  std::error_code ec;
  if (!text && !fs::exists(settings_.file, ec)) {
    out.error = fmt::format("Configuration file not found: {}", file);
    if (!gone_said_) {
      log::warn(log::kConfig, "The configuration file {} is gone; the running configuration stays, and the file is "
                "loaded again when it comes back", file);
      gone_said_ = true;
    }
    return out;
  }
  gone_said_ = false;
  Result<config::Config, config::ConfigError> loaded =
      text ? config::Config::from_text(*text, settings_.file.parent_path())
           : Result<config::Config, config::ConfigError>(fail(text.error()));
  if (text) last_text_ = std::move(*text);
  // The error as start-up prints it: the loader's, or the service's for an
  // address it cannot listen on.
  if (!loaded) {
    out.error = loaded.error().debug();
  } else if (!parse_socket_address(loaded->server.bind)) {
    out.error = routing::ProxyError::config(
                    config::ConfigError::invalid_bind(loaded->server.bind))
                    .debug();
  }
  if (!out.error.empty()) {
    status.reload_failures.fetch_add(1, std::memory_order_relaxed);
    log::error(log::kConfig, "Configuration reload from {} failed ({}); the running configuration stays: {}", file,
               trigger, out.error);
    return out;
  }

  auto next = std::make_shared<AppState>(*running);
  next->config = std::move(*loaded);
  // Keys taken out after a 401 or 403 come back with a reload.
  next->pools = UpstreamPools::create(next->config);
  const std::vector<std::string> kept = keep_start_settings(running->config, next->config);
  out.changes = config::describe_changes(running->config, next->config);
  next->observer->label_models(Observer::configured_models(next->config));
  if (settings_.set_log_level) settings_.set_log_level(next->config.logging.level);
  const std::uint64_t generation = status.generation.load(std::memory_order_relaxed) + 1;
  live_->set(std::move(next));
  status.generation.store(generation, std::memory_order_relaxed);
  status.loaded_unix_ms.store(unix_ms_now(), std::memory_order_relaxed);
  out.loaded = true;
  out.generation = generation;
  log::info(log::kConfig, "Configuration reloaded from {} ({}, generation {}): {}", file, trigger, generation,
            out.changes);
  if (!kept.empty()) {
    log::warn(log::kConfig, "Configuration reload: {} changed; the running value stays until the next start",
              fmt::join(kept, ", "));
  }
  if (!running->config.api_key_profiles.empty() && live_->get()->config.api_key_profiles.empty()) {
    log::warn(log::kConfig, "Configuration reload: api_key_profiles is now empty: requests are no longer "
              "authenticated, and every local process may use the upstreams' keys");
  }
  for (const std::string& note : live_->get()->config.notes.lines) log::warn(log::kConfig, "{}", note);
  return out;
}

}  // namespace corvanth::server

// Finding and reading the configuration file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#if defined(_WIN32)
#include <knownfolders.h>
#include <shlobj.h>
#else
#include <pwd.h>
#endif

#include "common/log.hpp"
#include "common/quoted.hpp"
#include "config/config.hpp"
#include "config/yaml_tree.hpp"

namespace corvanth::config {
namespace fs = std::filesystem;
namespace {

// A path exists when its metadata can be read (a directory exists too).
bool path_exists(const fs::path& p) {
  struct stat st;
  // Any stat failure counts as absent, a missing permission as much as a missing file, so the
  // search moves on to the next place.
  return ::stat(p.c_str(), &st) == 0;
}

// HOME wins when it is set and not empty; otherwise, except on Windows, the password database is
// asked for the real user's folder.
std::optional<fs::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return fs::path(home);
#if !defined(_WIN32)
  struct passwd pw;
  struct passwd* found = nullptr;
  char buf[4096];
  // A return of 0 with found still null means the user has no entry. pw_dir points into buf, so it
  // is copied into a path before buf goes out of scope.
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return fs::path(found->pw_dir);
  }
#endif
  return std::nullopt;
}

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::optional<fs::path> user_config_path() {
#if defined(_WIN32)
  PWSTR folder = nullptr;
  if (FAILED(SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &folder))) {
    CoTaskMemFree(folder);
    return std::nullopt;
  }
  fs::path base(folder);
  CoTaskMemFree(folder);
  return base / "corvanth" / "corvanth" / "config" / "config.yaml";
#elif defined(__APPLE__)
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / "Library" / "Application Support" / "com.corvanth.corvanth" / "config.yaml";
#else
  // XDG base directories: only an absolute XDG_CONFIG_HOME counts.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
    return fs::path(xdg) / "corvanth" / "config.yaml";
  }
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / ".config" / "corvanth" / "config.yaml";
#endif
}

// Takes the first place that exists: the given path, config/default.yaml under the working
// directory, then the user's own file. Existence alone decides, so a file that is there but cannot
// be read or parsed ends the search with its error.
Result<Config, ConfigError> Config::load(const fs::path& path) {
  if (path_exists(path)) return from_file(path);
  const fs::path fallback = "config/default.yaml";
  if (path_exists(fallback)) {
    log::info(log::kConfig, "Using default configuration from: {}", quoted_form(fallback.string()));
    return from_file(fallback);
  }
  if (auto user = user_config_path(); user && path_exists(*user)) {
    log::info(log::kConfig, "Using user configuration from: {}", quoted_form(user->string()));
    return from_file(*user);
  }
  return fail(ConfigError::not_found(
      fmt::format("Configuration file not found: {}. Create one from config/default.yaml",
                  quoted_form(path.string()))));
}

// Repeats the order of load without reading anything, so a change to one search has to be made in
// the other.
std::optional<fs::path> Config::source(const fs::path& path) {
  if (path_exists(path)) return path;
  if (const fs::path fallback = "config/default.yaml"; path_exists(fallback)) return fallback;
  if (auto user = user_config_path(); user && path_exists(*user)) return *user;
  return std::nullopt;
}

Result<Config, ConfigError> Config::from_file(const fs::path& path) {
  auto text = read_text(path);
  if (!text) return fail(std::move(text).error());
  // The file's own folder becomes the base for relative secret files.
  return from_text(*text, path.parent_path());
}

Result<std::string, ConfigError> Config::read_text(const fs::path& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return fail(ConfigError::file_read(OsError::from_errno(errno)));
  // Read at most one byte past the document limit: a larger file is refused
  // by the reader without being held in memory.
  std::string text;
  const std::size_t cap = yaml::kMaxDocumentBytes + 1;
  char buf[65536];
  while (text.size() < cap) {
    // The last read is cut short so that text never grows past cap.
    const std::size_t want = std::min(sizeof buf, cap - text.size());
    const ssize_t n = ::read(f.fd, buf, want);
    if (n < 0) {
      // A signal interrupted the read before any data came; try again.
      if (errno == EINTR) continue;
      return fail(ConfigError::file_read(OsError::from_errno(errno)));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  // A text over the limit was cut at cap, perhaps inside a multi-byte character, so it skips this
  // check and is left to be refused for its size.
  if (text.size() <= yaml::kMaxDocumentBytes && !is_valid_utf8(text)) {
    return fail(ConfigError::file_read(
        OsError::custom("InvalidData", "stream did not contain valid UTF-8")));
  }
  return text;
}

}  // namespace corvanth::config

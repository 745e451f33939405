// config/config.hpp: the gateway's configuration: one record per section, each
// member initialised to its default. A default-constructed Config equals the
// result of loading a document that is an empty mapping.
// Plain values; immutable once loaded, so any thread may read it.
#pragma once
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "config/config_error.hpp"

namespace corvanth::config {

using Strings = std::vector<std::string>;

// Lines about a loaded document: unknown keys (with the nearest known
// key), profile chains that name no upstream, keys set to something other
// than their default that have no effect.
struct ConfigNotes {
  std::vector<std::string> lines;
  bool operator==(const ConfigNotes&) const { return true; }
};

struct ServerConfig {
  std::string bind = "127.0.0.1:8080";
  std::string upstream_url = "https://api.openai.com/v1";
  std::uint64_t upstream_timeout_secs = 120;
  bool sanitize_tools = false;
  // Largest upstream answer read whole (non-streamed); past it the call fails.
  std::uint64_t max_upstream_body_bytes = 64 * 1024 * 1024;
  // On SIGTERM/SIGINT, how long open requests and streams may run on.
  std::uint64_t shutdown_grace_secs = 10;
  // Most a translated stream may hold for its final event (a Responses
  // stream repeats its items' text at the end); past it the stream fails.
  std::uint64_t max_translated_stream_bytes = 8 * 1024 * 1024;
  // How long a pooled key that answered 429 rests when the answer says not.
  std::uint64_t default_cooldown_secs = 30;
  // Calls one request may make to pooled keys and fallback upstreams.
  std::uint64_t max_attempts = 3;
  bool operator==(const ServerConfig&) const = default;
};

struct LlmConfig {
  std::string endpoint = "http://localhost:8081/v1/chat/completions";
  std::string model = "qwen2-vl-7b-instruct-q4_k_m";
  std::uint64_t max_context = 8192;
  float temperature = 0.1f;
  float top_p = 0.9f;
  std::uint32_t top_k = 40;
  float repeat_penalty = 1.1f;
  std::uint64_t timeout_secs = 30;
  bool operator==(const LlmConfig&) const = default;
};

struct RoutingConfig {
  Strings local_only_intents;
  Strings remote_only_intents;
  Strings fast_local_intents = {"SHELL", "META"};
  float confidence_threshold = 0.8f;
  bool uncertain_fallback_to_remote = true;
  bool operator==(const RoutingConfig&) const = default;
};

struct TextCompressionConfig {
  std::uint64_t max_files_in_listing = 20;
  std::uint64_t max_lines_per_file = 50;
  std::uint64_t max_diff_hunks = 10;
  bool include_file_sizes = true;
  bool include_timestamps = false;
  bool operator==(const TextCompressionConfig&) const = default;
};

struct ImagePipelineConfig {
  bool enabled = true;
  std::uint32_t max_dimension = 1024;
  std::uint8_t jpeg_quality = 75;
  bool strip_metadata = true;
  std::string ocr_engine = "tesseract";
  float ocr_fallback_threshold = 0.3f;
  std::uint32_t vision_caption_max_tokens = 128;
  bool drop_decorative = true;
  Strings allowed_extensions = {".png", ".jpg", ".jpeg", ".gif", ".webp", ".bmp"};
  Strings ignored_directories = {"assets", "icons", "images", "img", "static", "public"};
  bool operator==(const ImagePipelineConfig&) const = default;
};

struct ToolExecutionConfig {
  bool enabled = true;
  Strings allowed_commands = {"ls", "find", "grep", "wc", "cat", "head",
                              "tail", "git", "dotnet", "cargo", "npm"};
  std::uint64_t command_timeout_sec = 30;
  std::uint64_t max_output_bytes = 65536;
  // The section default is ["rm"]; a section that is present but leaves this
  // key out gets an empty list (the loader starts from that key default).
  Strings require_confirmation_for = {"rm"};
  bool operator==(const ToolExecutionConfig&) const = default;
};

struct CacheConfig {
  bool enabled = true;
  std::uint64_t ttl_minutes = 60;
  float similarity_threshold = 0.92f;
  bool image_hash_cache = true;
  std::string cache_dir = ".cache/corvanth";
  bool operator==(const CacheConfig&) const = default;
};

struct LoggingConfig {
  std::string level = "info";
  std::string format = "pretty";
  std::optional<std::string> file;
  bool include_request_id = true;
  bool operator==(const LoggingConfig&) const = default;
};

struct UpstreamConfig {
  std::string name;
  std::string url;
  std::optional<std::string> api_key;  // a secret: never logged
  std::optional<std::string> user_agent;
  Strings models;
  // What the upstream speaks: one of kUpstreamApis (what each can take is
  // routing's table of upstream kinds).
  std::string api = "openai";
  // A pool of keys instead of `api_key` (secrets: never logged; a key is
  // named by its position, from 1).
  Strings api_keys{};
  // The upstreams tried, in order, when this one cannot answer.
  Strings fallback{};
  bool operator==(const UpstreamConfig&) const = default;
};

// The values `upstreams[].api` may take, in the order of routing's table.
inline constexpr std::array<std::string_view, 4> kUpstreamApis{"openai", "chat", "anthropic", "gemini"};

// USD per million tokens of the models a `prices` key names: the key is a
// model's name, or a prefix ending in '*' (the longest match wins). A
// missing cache price is the input price.
struct Price {
  double input = 0;
  std::optional<double> cache_read;
  std::optional<double> cache_write;
  double output = 0;
  bool operator==(const Price&) const = default;
};

struct PriceEntry {
  std::string model;  // as written: a name, or a prefix and '*'
  Price price;
  bool operator==(const PriceEntry&) const = default;
};

// Rates of a profile, or of one model within it. Unset: no limit.
struct RateLimits {
  std::optional<std::uint64_t> requests_per_minute;
  std::optional<std::uint64_t> tokens_per_minute;  // all input (cached included) and output
  std::optional<std::uint64_t> max_in_flight;
  bool operator==(const RateLimits&) const = default;
};

// The values `limits.budget_period` may take: calendar periods, UTC.
inline constexpr std::array<std::string_view, 3> kBudgetPeriods{"day", "week", "month"};

// A profile's limits (`api_key_profiles[N].limits`): its rates, a budget in
// dollars or in tokens per period, and rates per model within it.
struct ProfileLimits {
  RateLimits rates;
  std::optional<double> budget_usd;
  std::optional<std::uint64_t> budget_tokens;
  std::string budget_period = "month";
  // The most one request may reserve (its input estimate and max_tokens).
  std::uint64_t max_reserved_tokens = 32768;
  std::vector<std::pair<std::string, RateLimits>> models;  // in the document's order
  bool operator==(const ProfileLimits&) const = default;
};

struct ApiKeyProfile {
  std::string name;
  std::string key;  // a secret: never logged
  Strings chain;
  std::optional<ProfileLimits> limits = std::nullopt;  // none: nothing is limited
  bool operator==(const ApiKeyProfile&) const = default;
};

// Where the profiles' limits are counted (`state`): in this process, or in
// a Redis server every replica shares.
inline constexpr std::array<std::string_view, 2> kStateBackends{"memory", "redis"};
// What a request meets while Redis cannot be reached: served and counted in
// this process, or refused (503).
inline constexpr std::array<std::string_view, 2> kUnavailableChoices{"open", "closed"};
struct StateConfig {
  std::string backend = "memory";
  std::string redis_url;  // redis://[:password@]host:port[/db]; its password is a secret: never logged
  std::string on_unavailable = "open";
  bool operator==(const StateConfig&) const = default;
};

struct Config {
  ServerConfig server;
  LlmConfig llm;
  RoutingConfig routing;
  TextCompressionConfig text_compression;
  ImagePipelineConfig image_pipeline;
  ToolExecutionConfig tool_execution;
  CacheConfig cache;
  LoggingConfig logging;
  std::vector<UpstreamConfig> upstreams;
  std::vector<ApiKeyProfile> api_key_profiles;
  std::vector<PriceEntry> prices;  // in the document's order
  StateConfig state;
  // What the document asks for that will not happen: said once as WARN
  // lines at start-up and at each reload. Not part of the configuration's
  // value (two configurations that differ only here are equal).
  ConfigNotes notes;

  // Finds the configuration file (the given path, then config/default.yaml,
  // then the per-user file) and loads the first that exists.
  static Result<Config, ConfigError> load(const std::filesystem::path& path);
  // The file load() would read, if any.
  static std::optional<std::filesystem::path> source(const std::filesystem::path& path);
  // Reads, parses and validates one file.
  static Result<Config, ConfigError> from_file(const std::filesystem::path& path);
  // A file's text as from_file reads it: at most one byte past the document
  // limit (the parser refuses that), valid UTF-8.
  static Result<std::string, ConfigError> read_text(const std::filesystem::path& path);
  // Parses and validates a document held in memory (Parse or Validation
  // errors). `base`: the folder a relative `_file` secret is read from when
  // $CREDENTIALS_DIRECTORY is not set (the file's own; empty: the working
  // directory).
  static Result<Config, ConfigError> from_text(std::string_view text, const std::filesystem::path& base = {});
  // The message of the first violated rule, if any.
  Result<void, std::string> validate() const;

  bool operator==(const Config&) const = default;
};

// The per-user configuration file for this system, if its folder is known.
std::optional<std::filesystem::path> user_config_path();

}  // namespace corvanth::config

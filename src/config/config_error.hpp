// config/config_error.hpp: why a configuration could not be loaded.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

#include "common/os_error.hpp"

namespace corvanth::config {

// The YAML reader's error: a message (with the member path in front when the
// error is inside a section) and the 1-based position where it arose.
struct ParseError {
  std::string message;
  std::size_t line = 0;  // 0: no position
  std::size_t column = 0;

  std::string text() const;   // "server.bind: invalid type: ... at line 2 column 9"
  std::string debug() const;  // Error("server.bind: invalid type: ...", line: 2, column: 9)
};

class ConfigError {
 public:
  enum class Kind { FileRead, Parse, NotFound, Validation };

  static ConfigError file_read(OsError e) { return ConfigError(Kind::FileRead, std::move(e)); }
  static ConfigError parse(ParseError e) { return ConfigError(Kind::Parse, std::move(e)); }
  static ConfigError not_found(std::string m) { return ConfigError(Kind::NotFound, std::move(m)); }
  static ConfigError validation(std::string m) {
    return ConfigError(Kind::Validation, std::move(m));
  }
  // server.bind that is no IP address and port: says which and why.
  static ConfigError invalid_bind(std::string_view bind);

  Kind kind() const { return kind_; }
  // The payload: OsError for FileRead, ParseError for Parse, the message otherwise.
  const OsError* os_error() const { return std::get_if<OsError>(&payload_); }
  const ParseError* parse_error() const { return std::get_if<ParseError>(&payload_); }
  const std::string* message() const { return std::get_if<std::string>(&payload_); }

  std::string text() const;   // "Invalid configuration: server.bind must not be empty"
  std::string debug() const;  // Validation("server.bind must not be empty")

 private:
  ConfigError(Kind k, std::variant<OsError, ParseError, std::string> p)
      : kind_(k), payload_(std::move(p)) {}
  Kind kind_;
  std::variant<OsError, ParseError, std::string> payload_;
};

}  // namespace corvanth::config

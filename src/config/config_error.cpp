/*
 * Turns configuration errors into text in two forms: text() gives a sentence for people, debug()
 * the kind's name around its quoted or nested content. ConfigError picks the wording by its kind
 * and leaves the details to the error it holds.
 */
#include "config/config_error.hpp"

#include <fmt/format.h>

#include "common/quoted.hpp"
#include "common/socket_address.hpp"

namespace corvanth::config {

std::string ParseError::text() const {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

std::string ParseError::debug() const {
  if (line == 0) return fmt::format("Error({})", quoted_form(message));
  return fmt::format("Error({}, line: {}, column: {})", quoted_form(message), line, column);
}

ConfigError ConfigError::invalid_bind(std::string_view bind) {
  // The reason is worked out from `bind` again, so this is for an address that
  // parse_socket_address refuses.
  return validation(fmt::format("Invalid bind address: server.bind {}: {}", quoted_form(bind), socket_address_problem(bind)));
}

std::string ConfigError::text() const {
  switch (kind_) {
    case Kind::FileRead:
      // The accessor is dereferenced unchecked: each kind must be built with its matching content.
      return "Failed to read configuration file: " + os_error()->text();
    case Kind::Parse:
      return "Failed to parse configuration: " + parse_error()->text();
    case Kind::NotFound:
      return "Configuration file not found: " + *message();
    case Kind::Validation:
      return "Invalid configuration: " + *message();
  }
  return {};
}

std::string ConfigError::debug() const {
  switch (kind_) {
    case Kind::FileRead:
      return "FileRead(" + os_error()->debug() + ")";
    case Kind::Parse:
      return "Parse(" + parse_error()->debug() + ")";
    case Kind::NotFound:
      return "NotFound(" + quoted_form(*message()) + ")";
    case Kind::Validation:
      return "Validation(" + quoted_form(*message()) + ")";
  }
  return {};
}

}  // namespace corvanth::config

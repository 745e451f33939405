// config/changes.hpp: what changed between two configurations, said for a
// reload's log line and answer. Pure; thread-safe.
#pragma once
#include <string>

#include "config/config.hpp"

namespace corvanth::config {

// The sections that changed, and upstreams and profiles added, removed or
// changed by name; "no changes" when none did. Never a key.
std::string describe_changes(const Config& before, const Config& after);

}  // namespace corvanth::config

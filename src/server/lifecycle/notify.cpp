/*
 * Sends each lifecycle state to systemd as newline-separated assignments, discarding the result,
 * so a failed send goes unreported.
 */
#include "server/lifecycle/notify.hpp"

#include <systemd/sd-daemon.h>
#include <time.h>

#include <fmt/format.h>

namespace corvanth::server {

// A newline in `status` would start another assignment.
void notify_ready(std::string_view status) {
  const std::string message = fmt::format("READY=1\nSTATUS={}", status);
  (void)sd_notify(0, message.c_str());
}

// notify_ready must follow, even after a failed reload, to end the reloading state.
void notify_reloading() {
  // The monotonic time of the reload's start, as Type=notify-reload asks.
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // Whole microseconds: 5 s and 2500 ns give 5000002.
  const std::string message = fmt::format("RELOADING=1\nMONOTONIC_USEC={}",
                                          static_cast<long long>(now.tv_sec) * 1'000'000 + now.tv_nsec / 1000);
  (void)sd_notify(0, message.c_str());
}

void notify_stopping() { (void)sd_notify(0, "STOPPING=1\nSTATUS=Draining open requests"); }

}  // namespace corvanth::server

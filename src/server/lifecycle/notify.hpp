// server/lifecycle/notify.hpp: what the service manager is told (systemd's
// sd_notify, on the socket $NOTIFY_SOCKET names): ready once the address is
// bound, reloading and ready again around a reload, stopping when the drain
// begins. Nothing happens when no manager asks (no $NOTIFY_SOCKET). Any
// thread.
#pragma once
#include <string_view>

namespace corvanth::server {

void notify_ready(std::string_view status);
void notify_reloading();
void notify_stopping();

}  // namespace corvanth::server

// server/stream.hpp: streaming chat completions: route, ask for usage in the
// stream, fall back once to the remote upstream when the local server cannot
// be reached or overflows its context, and relay the event stream.
#pragma once
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "api/chat_request.hpp"
#include "server/chat.hpp"

namespace corvanth::server {

boost::asio::awaitable<ChatResult> handle_stream(std::shared_ptr<const AppState> state,
                                                 api::ChatCompletionRequest request,
                                                 std::optional<std::string_view> client_authorization,
                                                 std::shared_ptr<http::Departure> gone);

}  // namespace corvanth::server

// http/session.hpp: the two protocol adapters (internal to http/).
#pragma once
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/message.hpp"

namespace corvanth::http {

// `preread`: bytes the listener already read from the socket.
boost::asio::awaitable<void> run_http1(boost::asio::ip::tcp::socket socket, std::string preread,
                                       std::shared_ptr<const Handler> handler);
boost::asio::awaitable<void> run_http2(boost::asio::ip::tcp::socket socket, std::string preread,
                                       std::shared_ptr<const Handler> handler);

}  // namespace corvanth::http

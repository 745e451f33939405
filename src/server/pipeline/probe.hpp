// server/pipeline/probe.hpp: after a streaming request could not reach its upstream,
// a background TCP connection attempt to the upstream's host on port 443,
// for the operator's log only.
#pragma once
#include <string>

#include <boost/asio/any_io_executor.hpp>

namespace corvanth::server {

// "host:port" -> "host:port:443"-style address text as the streaming path
// builds it from an upstream URL.
std::string probe_address(std::string_view url);

// Starts the probe as a detached task on `executor` and returns at once. Name
// resolution runs off the worker threads; everything ends within 5 seconds.
void start_probe(boost::asio::any_io_executor executor, std::string address);

}  // namespace corvanth::server

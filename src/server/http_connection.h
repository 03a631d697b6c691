#pragma once
// One accepted connection: reads requests one at a time, answers fixed
// routes itself and hands chat completions to a task, reading on meanwhile
// only to notice a client that leaves.
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "server/server_context.h"

namespace mirel::server {

// Request bodies beyond this get 413; far above any prompt the models take.
inline constexpr std::size_t kMaxBodyBytes = 8 * 1024 * 1024;
inline constexpr std::size_t kMaxHeaderBytes = 64 * 1024;

// Takes over the socket (bound to the one event loop that serves it) and serves it until either
// side closes.
void startConnection(boost::asio::ip::tcp::socket socket, std::shared_ptr<ServerContext> context);

}  // namespace mirel::server

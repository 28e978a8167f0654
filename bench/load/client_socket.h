// TCP client sockets of the load generator.
//
// Every socket has TCP_NODELAY, so that each request leaves at once in its
// own segment.  A request is handed to the kernel in one send call: the
// server takes each completed receive as one request, so a request split
// over two sends could arrive as two broken requests.  A send that the
// kernel takes only in part is therefore reported as a failure, not
// finished with a second send.
//
// The caller owns every descriptor returned and closes it.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "bench/load/reply_parser.h"

namespace morvane::load {

using Clock = std::chrono::steady_clock;

// A connected, blocking socket, or -1 with `why` set (a refused connect
// reads "connect to HOST:PORT: " and the system's reason).  `timeout`
// bounds the connect and, for blocking use, every later send and receive.
int connectTcp(const std::string& host, int port, std::chrono::milliseconds timeout,
               std::string& why);

// Sends `request` in one send call; false (with `why`) when the kernel
// refused it or took only part of it.
bool sendRequest(int fd, std::string_view request, std::string& why);

// Blocking: receives until one complete reply has been read through
// `parser` into `reply` (which it replaces), or until `deadline`.  Bytes
// after the reply are a failure: nothing else was asked for.  False with
// `why` on any failure.
bool receiveReply(int fd, ReplyParser& parser, Clock::time_point deadline, std::string& reply,
                  std::string& why);

// True when bytes (or the end of the stream) wait on `fd` unread.
bool hasUnreadInput(int fd);

}  // namespace morvane::load

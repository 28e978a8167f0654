// Request intake: from one completed receive to one handled request.
//
// One completed receive is one request: nothing is carried from one
// receive to the next.  Bytes that begin with "*" are a RESP array of bulk
// strings; anything else is an inline line of words separated by single
// blanks.  The per-request memory (the decoded RESP strings and their
// array, or the inline token array whose strings view the receive buffer)
// belongs to the read callback and is released before it returns, on
// every path.
#pragma once

#include <cstddef>
#include <optional>

#include "base/allocator.h"
#include "base/bytes.h"
#include "event_loop/watcher/tcp.h"
#include "src/server/request.h"

namespace morvane {

struct Connection;

// The typed receive callback of every client connection.
CallbackAction readCallback(Connection* conn, Loop* loop, Completion* completion, TCPStream tcp,
                            ReadBuffer buffer, Outcome<size_t> result);

// ASCII case-insensitive match of a whole command word.  The lower-case
// copy is made with `allocator`; when it cannot be made, no command.
std::optional<Commands> parseCommand(Allocator allocator, Bytes str);

// Splits an inline request: CR and LF trimmed from both ends, then split
// at every single blank.  The tokens view `received`.  On OutOfMemory
// nothing stays allocated.
Outcome<std::span<Bytes>> splitInline(Allocator allocator, Bytes received);

}  // namespace morvane

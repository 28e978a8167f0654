// The four commands over the server's named tries: ping, set, get, tprefix.
//
// A command runs to its end inside the read callback, hands any reply to
// the send path (replies.h) and returns; it never fails towards its
// caller.  Every failure is logged and ends only that command.  What a
// command allocates for the request (name copies, the ping text, the
// prefix-search words) is released before it returns; the name copy and
// the `Trie` that `set` stores belong to the map from then on.
#pragma once

#include "base/bytes.h"
#include "event_loop/watcher/tcp.h"
#include "src/server/request.h"

namespace morvane {

struct Connection;

void runCommand(const Request& request, Connection* conn, TCPStream tcp, Loop* loop);

// The word rule for the second argument of set, get and tprefix: when the
// argument begins with a double quote, every double quote at its start
// and at its end is removed; otherwise it is used unchanged.
Bytes applyWordRule(Bytes argument);

}  // namespace morvane

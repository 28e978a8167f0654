// The four commands over the server's named tries: ping, set, get, tprefix.
//
// A command runs to its end inside the read callback, hands any reply to
// the send path (replies.h) and returns; it never fails towards its
// caller.  Every failure is logged and ends only that command; only an
// error reply that cannot be prepared or queued is dropped without a line
// of its own (the failure it answers has been logged).
//
// What a command allocates for the request (the name copies of `set` and
// `get`, the ping text, the prefix-search words) is released before it
// returns, except two things.  The RESP form of a ping's text is itself
// the reply: the send path takes it over.  And what `set` stores stays:
// the nodes it adds belong to the trie, and when it creates a trie, its
// name copy becomes the map's key and the new `Trie` the map's value, and
// the map owns both from then on (trie_map.h).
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

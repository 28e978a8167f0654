#include "src/server/commands.h"

#include "base/list.h"
#include "base/log.h"
#include "base/owned.h"
#include "src/resp/encode.h"
#include "src/server/connection.h"
#include "src/server/replies.h"
#include "src/server/server.h"
#include "src/server/word_reply.h"
#include "src/trie/trie.h"

namespace morvane {

Bytes applyWordRule(Bytes argument) {
  if (argument.empty() || argument.front() != '"') return argument;
  while (!argument.empty() && argument.front() == '"') argument.remove_prefix(1);
  while (!argument.empty() && argument.back() == '"') argument.remove_suffix(1);
  return argument;
}

namespace {

// Fills the ping text: "pong", or the one argument when there is exactly
// one.  False (after logging) when the text cannot be grown.
bool fillPingText(ByteBuffer& text, const Request& request) {
  if (auto put = text.appendBytes("pong"); !put) {
    logError("error occurred during allocation: {any}\n", put.error());
    return false;
  }
  if (request.arguments.size() != 1) return true;
  // The echo replaces "pong" in fresh memory: the text is emptied with its
  // memory released, not overwritten in place.
  text.deinit();
  if (auto put = text.appendBytes(request.arguments[0]); !put) {
    logError("error occurred during allocation: {any}\n", put.error());
    return false;
  }
  return true;
}

// Replaces the ping text by its RESP simple-string encoding.
bool encodePingText(ByteBuffer& text, Allocator allocator) {
  auto made = encodeSimpleStringResp(allocator, text.bytes());
  if (!made) {
    logError("An error occurred during response encoding: {any}\n", made.error());
    return false;
  }
  OwnedString encoded(allocator, *made);
  text.clearRetainingCapacity();
  auto replaced = text.appendBytes(view(encoded));
  if (!replaced) {
    logError("An error occurred during response encoding: {any}\n", replaced.error());
    return false;
  }
  return true;
}

// The error reply to a command that lacks its name or word.
Bytes wrongArgumentCountReply(Commands command) {
  switch (command) {
    case Commands::set: return "wrong number of arguments for 'set' command";
    case Commands::get: return "wrong number of arguments for 'get' command";
    case Commands::tprefix: return "wrong number of arguments for 'tprefix' command";
    case Commands::ping: break;
  }
  invariantFailed("ping takes any number of arguments", std::source_location::current());
}

// Whether the request carries the two arguments that `set`, `get` and
// `tprefix` read first: a trie's name, then a word.  Further arguments are
// ignored.  With fewer, the shortfall is logged and the client gets the
// command's error reply.
bool hasNameAndWord(const Request& request, Connection* conn, TCPStream tcp, Loop* loop) {
  size_t count = request.arguments.size();
  if (count >= 2) return true;
  logError("{s}: wrong number of arguments (got {d}, need 2)", tagName(request.command), count);
  sendError(wrongArgumentCountReply(request.command), request.requestType, tcp, loop, conn);
  return false;
}

void ping(const Request& request, Connection* conn, TCPStream tcp, Loop* loop) {
  logInfo("Got ping command");
  ByteBuffer text(conn->allocator);
  bool ready = fillPingText(text, request) &&
               (request.requestType != RequestType::resp || encodePingText(text, conn->allocator));
  if (!ready) return;
  auto taken = text.toOwnedSlice();
  if (!taken) {
    logError("An error occurred during allocation: {any}\n", taken.error());
    return;
  }
  OwnedString bytes(conn->allocator, *taken);
  if (request.requestType == RequestType::resp) {
    // The encoded text goes to the send path as it is, which owns it from
    // then on.
    if (auto sent = sendEncoded(std::move(bytes), tcp, loop, conn); !sent) {
      logError("An error occurred during response: {any}\n", sent.error());
    }
    return;
  }
  Bytes line = view(bytes);
  if (auto sent = respond(std::span<const Bytes>(&line, 1), request.requestType, tcp, loop, conn);
      !sent) {
    logError("An error occurred during response: {any}\n", sent.error());
  }
}

// Finds or creates the trie that `set` inserts into; null after a logged
// failure.
Trie* trieForSet(Connection* conn, Bytes name) {
  Allocator allocator = conn->allocator;
  auto copied = allocator.dupe(name);
  if (!copied) {
    logError("An error occurred during name allocation in set: {any}\n", copied.error());
    return nullptr;
  }
  OwnedString copy(allocator, *copied);
  TrieMap* tries = conn->server->tries;
  if (Trie* found = tries->get(view(copy))) return found;
  logInfo("creating '{s}'", view(copy));
  auto created = allocator.create<Trie>(Trie::init(allocator));
  if (!created) {
    logError("An error occurred during trie allocation in set: {any}\n", created.error());
    return nullptr;
  }
  Owned<Trie> trie(allocator, *created);
  if (auto stored = tries->put(view(copy), trie.get()); !stored) {
    logError("An error occurred when creating the new trie in set: {any}", stored.error());
    return nullptr;  // the trie record goes first, then the name copy
  }
  // The map owns the name copy and the trie from here on.
  copy.release();
  return trie.release();
}

void set(const Request& request, Connection* conn, TCPStream tcp, Loop* loop) {
  if (!hasNameAndWord(request, conn, tcp, loop)) return;
  logDebug("Got command: '{any}', with args: {any}", request.command, request.arguments);
  Trie* trie = trieForSet(conn, request.arguments[0]);
  if (trie == nullptr) return;
  if (auto inserted = trie->insert(applyWordRule(request.arguments[1])); !inserted) {
    logError("An error occurred during insertion in .insert: {any}", inserted.error());
  }
}

void get(const Request& request, Connection* conn, TCPStream tcp, Loop* loop) {
  if (!hasNameAndWord(request, conn, tcp, loop)) return;
  auto copied = conn->allocator.dupe(request.arguments[0]);
  if (!copied) {
    logError("An error occurred during name allocation in get: {any}\n", copied.error());
    return;
  }
  OwnedString name(conn->allocator, *copied);
  if (Trie* trie = conn->server->tries->get(view(name))) {
    Bytes line = trie->contains(applyWordRule(request.arguments[1])) ? "t" : "f";
    if (auto sent = respond(std::span<const Bytes>(&line, 1), request.requestType, tcp, loop, conn);
        !sent) {
      logError("An error occurred during response: {any}\n", sent.error());
    }
  } else {
    logError("get: trie '{s}' not found", view(name));
    sendError("trie not found", request.requestType, tcp, loop, conn);
  }
}

void tprefix(const Request& request, Connection* conn, TCPStream tcp, Loop* loop) {
  if (!hasNameAndWord(request, conn, tcp, loop)) return;
  Bytes name = request.arguments[0];
  Bytes prefix = applyWordRule(request.arguments[1]);
  logInfo("searching '{s}' for '{s}'", name, prefix);
  Trie* trie = conn->server->tries->get(name);
  if (trie == nullptr) {
    logError("tprefix: trie '{s}' not found", name);
    sendError("trie not found", request.requestType, tcp, loop, conn);
    return;
  }
  // A trie that insertions have scattered over the heap is laid out again
  // in the order searches read it, before the search (trie_layout.cpp).
  if (trie->isScattered()) trie->relayout();
  // The words go straight into the reply as the search finds them, so
  // memory that runs out during the search is the search's, as it would
  // be for the copies of the words; the reply's own failures come after.
  WordReply reply(conn->allocator, request.requestType);
  if (auto found = trie->forEachWordWithPrefix(prefix, reply); !found) {
    logError("An error occurred during prefixsearch: {any}\n", found.error());
    return;
  }
  auto written = reply.finish();
  if (!written) {
    logError("An error occurred during response: {any}\n", written.error());
    return;
  }
  if (auto sent = sendChain(std::move(*written), tcp, loop, conn); !sent) {
    logError("An error occurred during response: {any}\n", sent.error());
  }
}

}  // namespace

void runCommand(const Request& request, Connection* conn, TCPStream tcp, Loop* loop) {
  switch (request.command) {
    case Commands::ping: return ping(request, conn, tcp, loop);
    case Commands::set: return set(request, conn, tcp, loop);
    case Commands::get: return get(request, conn, tcp, loop);
    case Commands::tprefix: return tprefix(request, conn, tcp, loop);
  }
  invariantFailed("request with an unknown command", std::source_location::current());
}

}  // namespace morvane

#include "src/server/intake.h"

#include "base/list.h"
#include "base/log.h"
#include "src/resp/decode.h"
#include "src/server/commands.h"
#include "src/server/connection.h"
#include "src/server/replies.h"

namespace morvane {

std::optional<Commands> parseCommand(Allocator allocator, Bytes str) {
  auto lower = allocator.alloc<char>(str.size());
  if (!lower) return std::nullopt;
  for (size_t i = 0; i < str.size(); i++) {
    char c = str[i];
    (*lower)[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  Bytes word = view(*lower);
  std::optional<Commands> found;
  if (word == "ping") found = Commands::ping;
  else if (word == "set") found = Commands::set;
  else if (word == "get") found = Commands::get;
  else if (word == "tprefix") found = Commands::tprefix;
  allocator.free(*lower);
  return found;
}

namespace {

Bytes trimLineEnds(Bytes text) {
  auto isLineEnd = [](char c) { return c == '\r' || c == '\n'; };
  while (!text.empty() && isLineEnd(text.front())) text.remove_prefix(1);
  while (!text.empty() && isLineEnd(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

Outcome<std::span<Bytes>> splitInline(Allocator allocator, Bytes received) {
  Bytes text = trimLineEnds(received);
  StringList tokens(allocator);
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); i++) {
    if (i < text.size() && text[i] != ' ') continue;
    if (auto added = tokens.append(text.substr(start, i - start)); !added) {
      tokens.deinit();
      return propagate(added.error());
    }
    start = i + 1;
  }
  auto owned = tokens.toOwnedSlice();
  if (!owned) {
    tokens.deinit();
    return propagate(owned.error());
  }
  return *owned;
}

namespace {

// The strings of one request and how to release them.
struct ParsedStrings {
  std::span<Bytes> strings;
  bool ownsStrings;  // RESP copies are owned; inline tokens are views
};

void releaseStrings(Allocator allocator, ParsedStrings parsed) {
  if (parsed.ownsStrings) {
    freeStrings(allocator, parsed.strings);
  } else {
    allocator.free(parsed.strings);
  }
}

std::optional<ParsedStrings> readResp(Connection* conn, Bytes received) {
  logInfo("Got RESP command");
  auto decoded = decodeCommandResp(conn->allocator, received);
  if (!decoded) {
    logError("An error occurred during RESP decoding: {any}\n", decoded.error());
    return std::nullopt;
  }
  if (decoded->empty()) return std::nullopt;
  return ParsedStrings{*decoded, true};
}

std::optional<ParsedStrings> readInline(Connection* conn, Bytes received) {
  auto tokens = splitInline(conn->allocator, received);
  if (!tokens) {
    logError("An error occurred during argument allocation: {any}\n", tokens.error());
    return std::nullopt;
  }
  return ParsedStrings{*tokens, false};
}

// Parses, prints and runs one request.  `received` is not empty.
void handleReceived(Connection* conn, Loop* loop, TCPStream tcp, Bytes received) {
  bool isResp = received.front() == '*';
  auto parsed = isResp ? readResp(conn, received) : readInline(conn, received);
  if (!parsed) return;
  auto command = parseCommand(conn->allocator, parsed->strings[0]);
  if (!command) {
    logInfo("client sent invalid command: {s}", parsed->strings[0]);
    releaseStrings(conn->allocator, *parsed);
    return;
  }
  Request request{*command, parsed->strings.subspan(1),
                  isResp ? RequestType::resp : RequestType::inline_};
  printPlain("Received: {any}\n", request);
  runCommand(request, conn, tcp, loop);
  releaseStrings(conn->allocator, *parsed);
}

}  // namespace

// Receive callback.  The buffer is the connection's own 8192 bytes; the
// receive is re-armed into it from its start after every request, and is
// entered only at the loop's next pass, so the inline arguments (views
// into the buffer) stay valid for the whole handling of the request.
CallbackAction readCallback(Connection* conn, Loop* loop, Completion*, TCPStream tcp,
                            ReadBuffer, Outcome<size_t> result) {
  if (conn == nullptr) {
    logError("No userdata!\n");
    return CallbackAction::disarm;
  }
  if (!result) {
    // The receive has ended for good.  Every ending closes the socket once
    // the sends produced before have gone out: a reset client would
    // otherwise keep its descriptor open for the rest of the run.
    // The connection is released by the callback of the close.
    conn->readEnded = true;
    closeConnection(tcp, loop, conn);
    return CallbackAction::disarm;
  }
  if (*result == 0) return CallbackAction::rearm;
  handleReceived(conn, loop, tcp, Bytes(conn->buffer, *result));
  if (conn->abandoned) {
    // The connection was given up for leaving its replies unread: it is
    // being closed, so no receive follows.
    conn->readEnded = true;
    return CallbackAction::disarm;
  }
  return CallbackAction::rearm;
}

}  // namespace morvane

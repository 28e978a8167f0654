#include "src/server/intake.h"

#include <utility>

#include "base/invariant.h"
#include "base/list.h"
#include "base/log.h"
#include "base/owned.h"
#include "src/resp/decode.h"
#include "src/server/commands.h"
#include "src/server/connection.h"
#include "src/server/release_timer.h"
#include "src/server/replies.h"

namespace morvane {

std::optional<Commands> parseCommand(Allocator allocator, Bytes str) {
  auto made = allocator.alloc<char>(str.size());
  if (!made) return std::nullopt;
  OwnedString lower(allocator, *made);
  for (size_t i = 0; i < str.size(); i++) {
    char c = str[i];
    lower.get()[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  Bytes word = view(lower);
  if (word == "ping") return Commands::ping;
  if (word == "set") return Commands::set;
  if (word == "get") return Commands::get;
  if (word == "tprefix") return Commands::tprefix;
  return std::nullopt;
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
    MV_TRY(tokens.append(text.substr(start, i - start)));
    start = i + 1;
  }
  return tokens.toOwnedSlice();
}

namespace {

// The strings of one request, released with it at scope end.
class ParsedStrings {
 public:
  // Takes over `strings` (an array made by `allocator`); the strings
  // themselves too when `ownsStrings`.
  ParsedStrings(Allocator allocator, std::span<Bytes> strings, bool ownsStrings)
      : allocator_(allocator), strings_(strings), ownsStrings_(ownsStrings) {}
  ParsedStrings(ParsedStrings&& other) noexcept
      : allocator_(other.allocator_),
        strings_(std::exchange(other.strings_, {})),
        ownsStrings_(other.ownsStrings_) {}
  ParsedStrings(const ParsedStrings&) = delete;
  ParsedStrings& operator=(const ParsedStrings&) = delete;
  ParsedStrings& operator=(ParsedStrings&&) = delete;
  ~ParsedStrings() {
    if (ownsStrings_) {
      freeStrings(allocator_, strings_);
    } else {
      allocator_.free(strings_);
    }
  }

  std::span<Bytes> strings() const { return strings_; }

 private:
  Allocator allocator_;
  std::span<Bytes> strings_;
  bool ownsStrings_;  // RESP copies are owned; inline tokens are views
};

std::optional<ParsedStrings> readResp(Connection* conn, Bytes received) {
  logInfo("Got RESP command");
  auto decoded = decodeCommandResp(conn->allocator, received);
  if (!decoded) {
    logError("An error occurred during RESP decoding: {any}\n", decoded.error());
    return std::nullopt;
  }
  if (decoded->empty()) return std::nullopt;
  return ParsedStrings(conn->allocator, *decoded, true);
}

std::optional<ParsedStrings> readInline(Connection* conn, Bytes received) {
  auto tokens = splitInline(conn->allocator, received);
  if (!tokens) {
    logError("An error occurred during argument allocation: {any}\n", tokens.error());
    return std::nullopt;
  }
  return ParsedStrings(conn->allocator, *tokens, false);
}

// Parses, prints and runs one request.  `received` is not empty.
void handleReceived(Connection* conn, Loop* loop, TCPStream tcp, Bytes received) {
  bool isResp = received.front() == '*';
  auto parsed = isResp ? readResp(conn, received) : readInline(conn, received);
  if (!parsed) return;
  std::span<Bytes> strings = parsed->strings();
  auto command = parseCommand(conn->allocator, strings[0]);
  if (!command) {
    logInfo("client sent invalid command: {s}", strings[0]);
    return;
  }
  Request request{*command, strings.subspan(1), isResp ? RequestType::resp : RequestType::inline_};
  printPlain("Received: {any}\n", request);
  runCommand(request, conn, tcp, loop);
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
    closeConnection(tcp, loop, conn);
    return CallbackAction::disarm;
  }
  invariant(*result > 0, "a receive into a non-empty buffer gave 0 bytes, not end of stream");
  handleReceived(conn, loop, tcp, Bytes(conn->buffer, *result));
  // What the request made and released may be kept by the allocator for
  // the next one; the release timer gives it back once it is not needed.
  armReleaseTimer(conn->server, loop);
  // A connection given up for leaving its replies unread is being closed:
  // no receive follows.
  return conn->givenUp() ? CallbackAction::disarm : CallbackAction::rearm;
}

}  // namespace morvane

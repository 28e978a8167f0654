// The parsed request of a client, as request intake builds it and the
// commands consume it.
//
// `Request.arguments` views strings owned by the intake for the length of
// one request (decoded RESP copies, or views into the connection's receive
// buffer); a Request never owns memory and never outlives its receive.
#pragma once

#include <cstdint>
#include <span>

#include "base/bytes.h"

namespace morvane {

enum class Commands : uint8_t { ping = 0, set = 1, get = 2, tprefix = 3 };

enum class RequestType : uint8_t { inline_ = 0, resp = 1 };

struct Request {
  Commands command;
  std::span<const Bytes> arguments;
  RequestType requestType;
};

// Tag names for diagnostics ("{any}" renders ".set", ".inline_").
inline Bytes tagName(Commands c) {
  switch (c) {
    case Commands::ping: return "ping";
    case Commands::set: return "set";
    case Commands::get: return "get";
    case Commands::tprefix: return "tprefix";
  }
  return {};
}

inline Bytes tagName(RequestType t) {
  switch (t) {
    case RequestType::inline_: return "inline_";
    case RequestType::resp: return "resp";
  }
  return {};
}

// The fields of a Request in declared order, for the record rendering.
template <class F>
bool visitFields(const Request& r, F&& visit) {
  return visit(Bytes("command"), r.command) && visit(Bytes("arguments"), r.arguments) &&
         visit(Bytes("requestType"), r.requestType);
}

}  // namespace morvane

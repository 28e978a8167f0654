/*
 * Tests the value renderer and the placeholder formatter through writer objects that take text in
 * pieces. format and render wrap formatTo and printValue, record a failure if either reports
 * false, and return what the writer collected. The cases cover requests, enumerations, errors and
 * byte spans rendered as decimal lists, the depth limit, each placeholder kind, literal braces, a
 * writer that runs out of room, mismatched placeholders that end the process, and allocPrint.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/allocator.h"
#include "base/format.h"
#include "src/server/request.h"
#include "tests/support/c_allocator.h"

namespace morvane {
namespace {

// A writer that accepts every piece, so a false result from formatTo or printValue can only come
// from the rendering itself.
struct StringWriter {
  std::string out;
  bool write(Bytes piece) {
    out.append(piece);
    return true;
  }
};

// Even when formatTo reports false, the text gathered so far is still returned, so the equality
// check that follows shows what was written.
template <class... Args>
std::string format(Bytes fmt, const Args&... args) {
  StringWriter w;
  EXPECT_TRUE(formatTo(w, fmt, args...));
  return w.out;
}

template <class T>
std::string render(const T& value, size_t depth) {
  StringWriter w;
  EXPECT_TRUE(printValue(w, value, depth));
  return w.out;
}

TEST(Render, RequestRecord) {
  Bytes args[] = {"t", "ab"};
  // The arguments are given as a span over args; each one renders as its byte values, so "t"
  // appears as { 116 }.
  Request r{Commands::get, args, RequestType::inline_};
  EXPECT_EQ(format("Received: {any}\n", r),
            "Received: .{ .command = .get, .arguments = { { 116 }, { 97, 98 } }, "
            ".requestType = .inline_ }\n");
  Request ping{Commands::ping, {}, RequestType::resp};
  // An empty argument list renders with two spaces between its braces.
  EXPECT_EQ(format("{any}", ping),
            ".{ .command = .ping, .arguments = {  }, .requestType = .resp }");
}

TEST(Render, ErrorsEnumsAndLists) {
  Bytes args[] = {"", "a"};
  EXPECT_EQ(format("Got command: '{any}', with args: {any}", Commands::set,
                   std::span<const Bytes>(args)),
            "Got command: '.set', with args: { {  }, { 97 } }");
  EXPECT_EQ(format("{any}", Error::MissingCRLF), "error.MissingCRLF");
  EXPECT_EQ(format("{s}", Error::AddressInUse), "AddressInUse");
  // The explicit length keeps the embedded zero byte, which would otherwise end the literal at its
  // first character.
  EXPECT_EQ(format("{any}", Bytes("\0\r\xff", 3)), "{ 0, 13, 255 }");
  EXPECT_EQ(format("{s}:{d}...", Bytes("127.0.0.1"), uint16_t{4657}), "127.0.0.1:4657...");
}

TEST(Render, EveryTagName) {
  const std::pair<Commands, const char*> commands[] = {{Commands::ping, ".ping"},
                                                       {Commands::set, ".set"},
                                                       {Commands::get, ".get"},
                                                       {Commands::tprefix, ".tprefix"}};
  for (auto [value, text] : commands) EXPECT_EQ(render(value, 3), text);
  EXPECT_EQ(render(RequestType::inline_, 3), ".inline_");
  EXPECT_EQ(render(RequestType::resp, 3), ".resp");
}

TEST(Render, BytesAsDecimalValues) {
  const std::pair<Bytes, const char*> cases[] = {
      {Bytes("\0\r\xff", 3), "{ 0, 13, 255 }"},
      {Bytes("\n"), "{ 10 }"},
      {Bytes(""), "{  }"},
      {Bytes("a b"), "{ 97, 32, 98 }"},
  };
  for (auto [bytes, text] : cases) EXPECT_EQ(render(bytes, 3), text) << text;
}

// Records and lists stop at depth 0; errors, enumerations and integers are
// written in full at any depth.
TEST(Render, DepthLimit) {
  Bytes args[] = {"ab"};
  Request r{Commands::set, args, RequestType::resp};
  // At depth 1 the record's fields are shown but the argument list is cut to { ... }; at depth 2
  // the list is opened and each Bytes inside it is cut.
  EXPECT_EQ(render(r, 0), ".{ ... }");
  EXPECT_EQ(render(r, 1), ".{ .command = .set, .arguments = { ... }, .requestType = .resp }");
  EXPECT_EQ(render(r, 2),
            ".{ .command = .set, .arguments = { { ... } }, .requestType = .resp }");
  EXPECT_EQ(render(std::span<const Bytes>(args), 0), "{ ... }");
  EXPECT_EQ(render(std::span<const Bytes>(args), 1), "{ { ... } }");
  EXPECT_EQ(render(Bytes("ab"), 0), "{ ... }");
  EXPECT_EQ(render(Bytes("ab"), 1), "{ 97, 98 }");  // bytes ignore the depth
  EXPECT_EQ(render(Error::BrokenPipe, 0), "error.BrokenPipe");
  EXPECT_EQ(render(Commands::tprefix, 0), ".tprefix");
  EXPECT_EQ(render(uint8_t{255}, 0), "255");
}

TEST(Format, PlaceholdersAndLiteralBraces) {
  EXPECT_EQ(format("{d} {d} {d}", 0, -42, uint64_t{18446744073709551615u}),
            "0 -42 18446744073709551615");
  // The 0x is literal text; {x} writes only the hex digits, and zero gives a single 0.
  EXPECT_EQ(format("0x{x} {x}", reinterpret_cast<const void*>(0xdeadbeef), 0u), "0xdeadbeef 0");
  EXPECT_EQ(format("{c}{c}", 'a', uint8_t{0}), std::string("a\0", 2));
  // Braces that do not form a known placeholder, including an empty {}, are copied to the output
  // as they are.
  EXPECT_EQ(format("{ {} {s} {", Bytes("x")), "{ {} x {");
  EXPECT_EQ(format("{s}", "text"), "text");
}

// A writer that takes `budget` bytes and then fails.
struct FailingWriter {
  size_t budget;
  size_t failures = 0;
  std::string out;
  bool write(Bytes piece) {
    // The budget is compared with the running total, so a piece that would cross it is refused
    // whole rather than written in part.
    if (out.size() + piece.size() > budget) {
      failures++;
      return false;
    }
    out.append(piece);
    return true;
  }
};

// Rendering stops at the failed piece and says so; nothing is tried after.
TEST(Render, StopsAtTheFirstFailedPiece) {
  Bytes args[] = {"t", "ab"};
  Request r{Commands::get, args, RequestType::inline_};
  std::string full = format("Received: {any}\n", r);
  // Every budget short of the full text must fail. Exactly one failure shows that nothing was
  // tried after the first refusal, and the prefix check shows the pieces arrived in order.
  for (size_t budget = 0; budget < full.size(); budget++) {
    FailingWriter w{budget, 0, {}};
    EXPECT_FALSE(formatTo(w, "Received: {any}\n", r));
    EXPECT_EQ(w.failures, 1u) << budget;
    EXPECT_EQ(w.out, full.substr(0, w.out.size()));
  }
}

TEST(Format, MismatchedPlaceholderIsAFault) {
  // Each mismatch ends the process, and its message must match the given pattern.
  EXPECT_DEATH(format("{d}", Bytes("text")), "format placeholder does not fit");
  EXPECT_DEATH(format("{s} {s}", Bytes("one")), "more placeholders than arguments");
  EXPECT_DEATH(format("{s}", Bytes("one"), Bytes("two")), "fewer placeholders");
  EXPECT_DEATH(format("{any}", reinterpret_cast<const void*>(0)), "does not fit");
}

TEST(Format, AllocPrintExactLength) {
  Allocator a = cAllocator();
  auto s = a.allocPrint("{s}{c}", Bytes("ab"), uint8_t{0xff});
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(view(*s), Bytes("ab\xff", 3));
  // The buffer is released through the same allocator that made it.
  a.free(*s);
}

}  // namespace
}  // namespace morvane

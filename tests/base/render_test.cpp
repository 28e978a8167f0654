#include <gtest/gtest.h>

#include <string>

#include "base/allocator.h"
#include "base/format.h"
#include "src/server/request.h"

namespace morvane {
namespace {

struct StringWriter {
  std::string out;
  bool write(Bytes piece) {
    out.append(piece);
    return true;
  }
};

template <class... Args>
std::string format(Bytes fmt, const Args&... args) {
  StringWriter w;
  EXPECT_TRUE(formatTo(w, fmt, args...));
  return w.out;
}

TEST(Render, RequestRecord) {
  Bytes args[] = {"t", "ab"};
  Request r{Commands::get, args, RequestType::inline_};
  EXPECT_EQ(format("Received: {any}\n", r),
            "Received: .{ .command = .get, .arguments = { { 116 }, { 97, 98 } }, "
            ".requestType = .inline_ }\n");
  Request ping{Commands::ping, {}, RequestType::resp};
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
  EXPECT_EQ(format("{any}", Bytes("\0\r\xff", 3)), "{ 0, 13, 255 }");
  EXPECT_EQ(format("{s}:{d}...", Bytes("127.0.0.1"), uint16_t{4657}), "127.0.0.1:4657...");
}

TEST(Render, AllocPrintExactLength) {
  Allocator a = cAllocator();
  auto s = a.allocPrint("{s}{c}", Bytes("ab"), uint8_t{0xff});
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(view(*s), Bytes("ab\xff", 3));
  a.free(*s);
}

}  // namespace
}  // namespace morvane

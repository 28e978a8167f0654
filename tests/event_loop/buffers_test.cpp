// The buffers of reads and writes: a slice of the caller's memory, or an
// array carried inside the completion.
#include <gtest/gtest.h>

#include "event_loop/backend/io_uring/read_buffer.h"
#include "event_loop/backend/io_uring/write_buffer.h"

namespace morvane {
namespace {

TEST(Buffers, ViewsOfEachVariant) {
  char target[8];
  ReadBuffer slice = ReadBuffer::slice(target);
  EXPECT_TRUE(slice.isSlice());
  EXPECT_EQ(slice.bytes().data(), target);
  EXPECT_EQ(slice.bytes().size(), 8u);
  ReadBuffer array = ReadBuffer::array();
  EXPECT_FALSE(array.isSlice());
  EXPECT_EQ(array.bytes().size(), 32u);
  EXPECT_EQ(array.bytes().data(), array.as.array);

  WriteBuffer out = WriteBuffer::slice("abc");
  EXPECT_EQ(out.bytes(), "abc");
  WriteBuffer five = WriteBuffer::array("12345");
  EXPECT_EQ(five.as.array.len, 5u);
  EXPECT_EQ(five.bytes(), "12345");
  EXPECT_EQ(five.bytes().data(), five.as.array.array);
  EXPECT_EQ(WriteBuffer::array("").bytes().size(), 0u);
}

}  // namespace
}  // namespace morvane

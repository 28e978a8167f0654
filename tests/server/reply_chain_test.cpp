// The chain of blocks a reply is written in: bytes that span blocks come
// out whole and in order, the header room takes a header written last,
// the last block is trimmed to its bytes, and a send that goes out in
// uneven pieces releases each block once, after its last byte.
#include "src/server/reply_chain.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/checking_allocator.h"
#include "tests/support/failing_allocator.h"

namespace morvane {
namespace {

std::string text(size_t length, char first) {
  std::string s(length, '\0');
  for (size_t i = 0; i < length; i++) s[i] = static_cast<char>(first + i % 23);
  return s;
}

// The bytes of the chain from `head` on, read through `gatherBlocks` a
// few parts at a time, as a send would see them.
std::string gathered(const ReplyBlock* head) {
  std::string out;
  for (const ReplyBlock* block = head; block != nullptr; block = block->next) {
    iovec part[1];
    if (gatherBlocks(block, part) == 1) out.append(static_cast<char*>(part[0].iov_base), part[0].iov_len);
  }
  return out;
}

size_t blockCount(const ReplyBlock* head) {
  size_t n = 0;
  for (; head != nullptr; head = head->next) n++;
  return n;
}

// Appends of every size, across block borders, with a header written
// last: the chain holds exactly header + appended bytes, in order, in full
// blocks but the last, which holds just its bytes after `finish`.
TEST(ReplyChain, HoldsTheAppendedBytesInFullBlocksAndALastBlockOfItsLength) {
  const std::vector<std::vector<size_t>> cases = {
      {},
      {5},
      {ReplyChain::kBlockCapacity - 10},               // fills the first block but its room
      {ReplyChain::kBlockCapacity - 10, 1},            // one byte into a second block
      {7, ReplyChain::kBlockCapacity * 3 + 5, 100},    // one append over several blocks
      {3000, 3000, 3000, 3000, 3000, 3000, 3000, 3000},
  };
  for (const auto& appends : cases) {
    test_support::CheckingAllocator checking;
    std::string expected = "HDR";
    {
      ReplyChain chain(checking.allocator());
      ASSERT_TRUE(chain.start(10).has_value());
      char first = 'a';
      for (size_t length : appends) {
        std::string piece = text(length, first++);
        ASSERT_TRUE(chain.append(piece.data(), piece.size()).has_value());
        expected += piece;
      }
      chain.prepend("HDR");
      chain.finish();
      ASSERT_EQ(chain.size(), expected.size());
      EXPECT_EQ(gathered(chain.head()), expected);
      for (const ReplyBlock* b = chain.head(); b != nullptr; b = b->next) {
        if (b->next != nullptr) {
          EXPECT_EQ(b->allocationBytes(), ReplyChain::kBlockBytes) << "a block before the last";
        } else {
          EXPECT_EQ(b->end, b->capacity) << "the last block keeps spare room";
        }
      }
      // Nothing is held beyond the bytes, one header per block and the
      // header room left over: no spare block, no untrimmed last block.
      EXPECT_LE(checking.liveBytes(),
                expected.size() + blockCount(chain.head()) * sizeof(ReplyBlock) + 10);
    }
    EXPECT_TRUE(checking.clean()) << checking.report();
  }
}

// A send takes the chain in pieces that end anywhere: inside a block, at
// a border, over several blocks.  The bytes left are always the tail of
// the reply, and each block is released once its last byte has gone.
TEST(ReplyChain, ConsumingInPiecesReleasesEachBlockAfterItsLastByte) {
  test_support::CheckingAllocator checking;
  Allocator allocator = checking.allocator();
  std::string all = text(ReplyChain::kBlockCapacity * 4 + 321, 'A');
  ReplyChain chain(allocator);
  ASSERT_TRUE(chain.start(0).has_value());
  ASSERT_TRUE(chain.append(all.data(), all.size()).has_value());
  chain.finish();
  ReplyBlock* head = chain.release();
  const size_t pieces[] = {1, ReplyChain::kBlockCapacity - 1, 7, ReplyChain::kBlockCapacity * 2,
                           ReplyChain::kBlockCapacity - 7 + 300, 21};
  size_t sent = 0;
  for (size_t piece : pieces) {
    head = consumeBlocks(allocator, head, piece);
    sent += piece;
    ASSERT_EQ(gathered(head), all.substr(sent)) << "after " << sent << " bytes";
    // Full blocks from the reply's first byte, then one of 321 bytes.
    const size_t blocksLeft = sent >= all.size() ? 0 : 5 - sent / ReplyChain::kBlockCapacity;
    EXPECT_EQ(blockCount(head), blocksLeft) << "after " << sent << " bytes";
    EXPECT_EQ(checking.liveBlocks(), blocksLeft) << "after " << sent << " bytes";
  }
  EXPECT_EQ(head, nullptr);
  EXPECT_TRUE(checking.clean()) << checking.report();
}

// Gathering stops where its parts run out and gives the parts in order.
TEST(ReplyChain, GatheringFillsAtMostTheGivenParts) {
  test_support::CheckingAllocator checking;
  std::string all = text(ReplyChain::kBlockCapacity * 3 + 9, 'k');
  ReplyChain chain(checking.allocator());
  ASSERT_TRUE(chain.start(0).has_value());
  ASSERT_TRUE(chain.append(all.data(), all.size()).has_value());
  chain.finish();
  iovec parts[2];
  ASSERT_EQ(gatherBlocks(chain.head(), parts), 2u);
  EXPECT_EQ(std::string(static_cast<char*>(parts[0].iov_base), parts[0].iov_len),
            all.substr(0, ReplyChain::kBlockCapacity));
  EXPECT_EQ(std::string(static_cast<char*>(parts[1].iov_base), parts[1].iov_len),
            all.substr(ReplyChain::kBlockCapacity, ReplyChain::kBlockCapacity));
  iovec many[8];
  EXPECT_EQ(gatherBlocks(chain.head(), many), 4u);
}

// Whatever allocation fails, the chain stays valid and releases all it
// holds; a failed trim keeps the full last block and the bytes.
TEST(ReplyChain, EveryAllocationFailureLeavesAValidChainAndNoLeak) {
  test_support::CheckingAllocator checking;
  std::string all = text(ReplyChain::kBlockCapacity * 2 + 50, 'q');
  for (size_t n = 0;; n++) {
    FailingAllocator failing(checking.allocator(), n);
    {
      ReplyChain chain(failing.allocator());
      bool whole = chain.start(4).has_value() && chain.append(all.data(), all.size()).has_value();
      if (whole) {
        chain.prepend("*9\r\n");
        chain.finish();
        EXPECT_EQ(gathered(chain.head()), "*9\r\n" + all) << "failing allocation " << n;
      } else {
        // What fitted before the failure is the reply's beginning.
        std::string held = gathered(chain.head());
        EXPECT_EQ(held, all.substr(0, held.size())) << "failing allocation " << n;
      }
    }
    EXPECT_TRUE(checking.clean()) << "failing allocation " << n << ": " << checking.report();
    if (!failing.hasInducedFailure()) break;
  }
}

}  // namespace
}  // namespace morvane

// The `tprefix` reply written while the search finds its words: byte for
// byte the reply that the found words, collected and then encoded, would
// get, in both forms, whatever the words (empty, longer than a block, any
// byte value) and however many blocks the reply spans; and every
// allocation failure leaves nothing behind.
#include "src/server/word_reply.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/list.h"
#include "src/resp/encode.h"
#include "src/trie/trie.h"
#include "tests/support/checking_allocator.h"
#include "tests/support/failing_allocator.h"

namespace morvane {
namespace {

// The reply as the found words give it when collected first: the RESP
// array of `encodeCommandResp`, or each word and "\n".
std::string collectedReply(const Trie& trie, Bytes prefix, RequestType form) {
  OwnedStringList words(trie.allocator);
  EXPECT_TRUE(trie.prefixSearch(words, prefix).has_value());
  std::string out;
  if (form == RequestType::inline_) {
    for (Bytes w : words.items()) out.append(w).push_back('\n');
    return out;
  }
  auto encoded = encodeCommandResp(trie.allocator, words.items());
  EXPECT_TRUE(encoded.has_value());
  out.assign(encoded->data(), encoded->size());
  trie.allocator.free(*encoded);
  return out;
}

std::string bytesOf(const ReplyChain& chain) {
  std::string out;
  for (const ReplyBlock* b = chain.head(); b != nullptr; b = b->next) {
    out.append(b->bytes() + b->begin, b->length());
  }
  return out;
}

// The reply written during the walk; "FAILED" when the walk failed.
std::string writtenReply(const Trie& trie, Bytes prefix, RequestType form, Allocator allocator) {
  WordReply reply(allocator, form);
  if (!trie.forEachWordWithPrefix(prefix, reply)) return "FAILED";
  auto chain = reply.finish();
  if (!chain) return "FAILED";
  EXPECT_EQ(chain->size(), bytesOf(*chain).size());
  return bytesOf(*chain);
}

// Words over many blocks: a few thousand of every length up to 40 bytes,
// from a fixed generator.
std::vector<std::string> manyWords() {
  std::vector<std::string> words;
  uint32_t x = 12345;
  for (int i = 0; i < 6000; i++) {
    x = x * 1103515245 + 12345;
    std::string w(1 + (x >> 16) % 40, 'a');
    for (size_t j = 0; j < w.size(); j++) {
      x = x * 1103515245 + 12345;
      w[j] = static_cast<char>('a' + (x >> 16) % 6);
    }
    words.push_back(w);
  }
  return words;
}

struct Case {
  const char* name;
  std::vector<std::string> words;
  std::vector<std::string> prefixes;
};

TEST(WordReply, IsByteForByteTheReplyOfTheCollectedWords) {
  const std::string longWord(20000, 'L');  // longer than a block
  const std::vector<Case> cases = {
      {"many words", manyWords(), {"", "a", "ab", "abc", "f", "zzz"}},
      {"empty word and its extensions", {"", "a", "ab", "abc"}, {"", "a", "abcd"}},
      {"any byte value",
       {std::string("\r\n", 2), std::string("\0x", 2), "\xff\xfe", "a\rb"},
       {"", std::string("\0", 1), "\xff"}},
      {"words longer than a block", {longWord, longWord + "x", "L", std::string(8000, 'L')},
       {"", "L", "LL"}},
      {"no word", {"car"}, {"x", "cart"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::CheckingAllocator checking;
    {
      Trie trie = Trie::init(checking.allocator());
      for (const std::string& w : c.words) ASSERT_TRUE(trie.insert(w).has_value());
      for (const std::string& prefix : c.prefixes) {
        for (RequestType form : {RequestType::resp, RequestType::inline_}) {
          SCOPED_TRACE("prefix \"" + prefix + "\", " +
                       (form == RequestType::resp ? "RESP" : "inline"));
          EXPECT_EQ(writtenReply(trie, prefix, form, checking.allocator()),
                    collectedReply(trie, prefix, form));
        }
      }
    }
    EXPECT_TRUE(checking.clean()) << checking.report();
  }
}

// An inline reply of no word is no byte at all; a RESP one is "*0\r\n".
TEST(WordReply, NoWordIsAnEmptyInlineReplyAndAnEmptyRespArray) {
  test_support::CheckingAllocator checking;
  {
    Trie trie = Trie::init(checking.allocator());
    ASSERT_TRUE(trie.insert("car").has_value());
    EXPECT_EQ(writtenReply(trie, "d", RequestType::resp, checking.allocator()), "*0\r\n");
    EXPECT_EQ(writtenReply(trie, "d", RequestType::inline_, checking.allocator()), "");
  }
  EXPECT_TRUE(checking.clean()) << checking.report();
}

// Every allocation of the walk and of the reply fails in turn, with words
// found (the walk's path, the reply's blocks, one word longer than a
// block) and with none (a RESP reply then takes its one block at the
// end): the reply is whole (a failed trim of its last block keeps the
// full block), or the walk or `finish` reports the failure, and nothing
// stays allocated.
TEST(WordReply, EveryAllocationFailureIsReportedAndLeavesNothing) {
  const std::vector<std::string> words = {"tea", std::string(30000, 't'), "ten", "to", "i", "in"};
  for (const char* prefix : {"t", "x"}) {
    SCOPED_TRACE(std::string("prefix ") + prefix);
    test_support::CheckingAllocator checking;
    size_t insertAttempts = 0;
    std::string whole;
    {
      FailingAllocator counting(checking.allocator(), FailingAllocator::kNever);
      Trie trie = Trie::init(counting.allocator());
      for (const std::string& w : words) ASSERT_TRUE(trie.insert(w).has_value());
      insertAttempts = counting.attempts();
      whole = collectedReply(trie, prefix, RequestType::resp);
    }
    size_t failures = 0;
    for (size_t n = 0;; n++) {
      FailingAllocator failing(checking.allocator(), insertAttempts + n);
      {
        Trie trie = Trie::init(failing.allocator());
        for (const std::string& w : words) ASSERT_TRUE(trie.insert(w).has_value());
        WordReply reply(failing.allocator(), RequestType::resp);
        if (!trie.forEachWordWithPrefix(prefix, reply)) {
          failures++;
        } else if (auto chain = reply.finish(); chain) {
          EXPECT_EQ(bytesOf(*chain), whole) << "failing allocation " << n;
        } else {
          failures++;
        }
      }
      EXPECT_TRUE(checking.clean()) << "failing allocation " << n << ": " << checking.report();
      if (!failing.hasInducedFailure()) break;
    }
    EXPECT_GT(failures, 0u);
  }
}

}  // namespace
}  // namespace morvane

// The general-purpose allocator's reports: leaked blocks at tear-down and
// releases or resizes that match no held block.  Every report is written
// under the standard-error lock; its first line begins "error(gpa): ",
// and any stack follows it as indented lines.
#include <cstdint>

#include "base/gpa_state.h"
#include "base/log.h"
#include "base/stack_trace.h"

namespace morvane::gpa {

using State = GeneralPurposeAllocator::State;

namespace {

constexpr size_t kSearchFrames = 24;

void reportLeakedSlot(const Slab& slab, size_t slot) {
  const char* block = slab.slotAddress(slot);
  if (slab.records == nullptr) {
    printPlain("error(gpa): leaked block at 0x{x}, up to {d} bytes\n", block, slab.slotBytes);
    return;
  }
  const BlockRecord& record = slab.records[slot];
  printPlain("error(gpa): leaked block at 0x{x}, {d} bytes, allocated at:\n", block,
             record.length);
  writeCapturedStack(record.frames, record.frameCount);
}

void reportLeakedLarge(const LargeBlock& block, bool withStack) {
  auto* memory = reinterpret_cast<const char*>(block.key);
  if (!withStack) {
    printPlain("error(gpa): leaked block at 0x{x}, {d} bytes\n", memory, block.length);
    return;
  }
  printPlain("error(gpa): leaked block at 0x{x}, {d} bytes, allocated at:\n", memory,
             block.length);
  writeCapturedStack(block.frames, block.frameCount);
}

// The length the block at `found` was allocated with, or its slot size
// when that is all that is known.
size_t heldLength(const Found& found, bool* exact) {
  *exact = true;
  if (found.kind == Found::Kind::large) return found.block->length;
  if (found.slab->records != nullptr) return found.slab->records[found.slot].length;
  *exact = false;
  return found.slab->slotBytes;
}

void describeMisuse(Misuse misuse, const char* operation, const void* memory, size_t len,
                    const Found& found) {
  Bytes op(operation);
  if (misuse == Misuse::foreign) {
    printPlain("error(gpa): {s} of 0x{x} ({d} bytes): not a block of this allocator, at:\n",
               op, memory, len);
  } else if (misuse == Misuse::notHeld) {
    printPlain("error(gpa): {s} of 0x{x} ({d} bytes): the block was already released, at:\n",
               op, memory, len);
  } else {
    bool exact = false;
    size_t held = heldLength(found, &exact);
    Bytes fmt = exact ? "error(gpa): {s} of 0x{x} with {d} bytes, but the block has {d} "
                        "bytes, at:\n"
                      : "error(gpa): {s} of 0x{x} with {d} bytes, but its slot holds "
                        "blocks of up to {d} bytes, at:\n";
    printPlain(fmt, op, memory, len, held);
  }
}

// The stack recorded for the block at `found`: its allocation while it is
// held, its release once released.
void writeRecordedStack(Misuse misuse, const Found& found) {
  if (found.kind == Found::Kind::slot && found.slab->records != nullptr) {
    const BlockRecord& record = found.slab->records[found.slot];
    printPlain(misuse == Misuse::notHeld ? "    released before at:\n" : "    allocated at:\n");
    writeCapturedStack(record.frames, record.frameCount);
  } else if (found.kind == Found::Kind::large && found.block->frameCount != 0) {
    printPlain("    allocated at:\n");
    writeCapturedStack(found.block->frames, found.block->frameCount);
  }
}

}  // namespace

uint32_t captureFrom(const void* caller, void** frames, size_t capacity, bool thorough) {
  void* all[kSearchFrames];
  size_t got =
      thorough ? captureStack(all, kSearchFrames, 0) : captureFrameChain(all, kSearchFrames);
  // Start at the allocator's caller; the allocator's own frames (however
  // many inlining left) say nothing about the block.
  size_t start = 0;
  for (size_t i = 0; i < got; i++) {
    if (all[i] == caller) {
      start = i;
      break;
    }
  }
  uint32_t n = 0;
  for (size_t i = start; i < got && n < capacity; i++) frames[n++] = all[i];
  return n;
}

bool reportLeaks(State& s) {
  StderrLock lock;
  bool leaked = false;
  s.chunks.forEach([&](ChunkEntry& entry) {
    auto* chunk = reinterpret_cast<Chunk*>(entry.key);
    for (size_t i = 1; i < kSlabsPerChunk; i++) {
      const Slab& slab = chunk->slabs[i];
      if (!slab.isActive()) continue;
      slab.forEachUsedSlot([&](size_t slot) {
        reportLeakedSlot(slab, slot);
        leaked = true;
      });
    }
  });
  s.large.forEach([&](LargeBlock& block) {
    reportLeakedLarge(block, s.options.captureStacks);
    leaked = true;
  });
  return leaked;
}

void reportMisuse(Misuse misuse, const char* operation, const void* memory, size_t len,
                  const Found& found, const void* caller) {
  StderrLock lock;
  describeMisuse(misuse, operation, memory, len, found);
  void* frames[kSearchFrames];
  uint32_t count = captureFrom(caller, frames, kSearchFrames, true);
  writeCapturedStack(frames, count);
  writeRecordedStack(misuse, found);
}

}  // namespace morvane::gpa

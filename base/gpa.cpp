// Placeholder until the size-class allocator lands: malloc-backed with
// block counting.
#include "base/gpa.h"

#include <cstdlib>

namespace morvane {

struct GeneralPurposeAllocator::State {
  Options options;
  size_t blocks = 0;
  size_t bytes = 0;
  size_t invalid = 0;
};

namespace {
void* gAlloc(void* ctx, size_t len, size_t alignment) {
  auto* s = static_cast<GeneralPurposeAllocator::State*>(ctx);
  void* p = cAllocator().rawAlloc(len, alignment);
  if (p) s->blocks++, s->bytes += len;
  return p;
}
bool gResize(void* ctx, void*, size_t oldLen, size_t, size_t newLen) {
  auto* s = static_cast<GeneralPurposeAllocator::State*>(ctx);
  if (newLen > oldLen) return false;
  s->bytes -= oldLen - newLen;
  return true;
}
void* gRemap(void* ctx, void* memory, size_t oldLen, size_t alignment, size_t newLen) {
  auto* s = static_cast<GeneralPurposeAllocator::State*>(ctx);
  void* p = cAllocator().rawRemap(memory, oldLen, alignment, newLen);
  if (p) s->bytes = s->bytes - oldLen + newLen;
  return p;
}
void gFree(void* ctx, void* memory, size_t len, size_t alignment) {
  auto* s = static_cast<GeneralPurposeAllocator::State*>(ctx);
  s->blocks--, s->bytes -= len;
  cAllocator().rawFree(memory, len, alignment);
}
constexpr Allocator::VTable kVTable{gAlloc, gResize, gRemap, gFree};
}  // namespace

GeneralPurposeAllocator::GeneralPurposeAllocator() : GeneralPurposeAllocator(Options{}) {}
GeneralPurposeAllocator::GeneralPurposeAllocator(Options options)
    : state_(new State{options}) {}
GeneralPurposeAllocator::~GeneralPurposeAllocator() { delete state_; }
Allocator GeneralPurposeAllocator::allocator() { return Allocator{state_, &kVTable}; }
bool GeneralPurposeAllocator::deinit() { return state_->blocks != 0; }
size_t GeneralPurposeAllocator::liveBlocks() const { return state_->blocks; }
size_t GeneralPurposeAllocator::liveBytes() const { return state_->bytes; }
size_t GeneralPurposeAllocator::invalidFrees() const { return state_->invalid; }

}  // namespace morvane

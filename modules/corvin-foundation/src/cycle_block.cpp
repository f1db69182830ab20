#include "corvin/foundation/cycle_block.hpp"

#include <utility>

namespace corvin::foundation {

namespace {

// A thread's kept block, or null; freed when the thread ends. One per thread, so that
// taking and dropping need no atomic read-modify-write (each costs as much as a few
// dozen plain instructions here, and a control cycle takes and drops once).
struct KeptBlock {
    void* block = nullptr;
    KeptBlock() = default;
    KeptBlock(const KeptBlock&) = delete;
    KeptBlock& operator=(const KeptBlock&) = delete;
    ~KeptBlock() { ::operator delete(std::exchange(block, nullptr)); }
};

thread_local KeptBlock kept;

}  // namespace

void* takeCycleBlock() {
    if (void* block = std::exchange(kept.block, nullptr)) {
        return block;
    }
    return ::operator new(kCycleBlockBytes);
}

void giveBackCycleBlock(void* block) noexcept {
    if (kept.block == nullptr) {
        kept.block = block;
        return;
    }
    ::operator delete(block);
}

}  // namespace corvin::foundation

#include "corvin/foundation/cycle_block.hpp"

#include <atomic>

namespace corvin::foundation {

namespace {

// The kept block, or null. Never freed: a block kept at exit stays reachable.
std::atomic<void*> keptBlock{nullptr};

}  // namespace

void* takeCycleBlock() {
    if (void* block = keptBlock.exchange(nullptr, std::memory_order_acquire)) {
        return block;
    }
    return ::operator new(kCycleBlockBytes);
}

void giveBackCycleBlock(void* block) noexcept {
    void* none = nullptr;
    if (!keptBlock.compare_exchange_strong(none, block, std::memory_order_release, std::memory_order_relaxed)) {
        ::operator delete(block);
    }
}

}  // namespace corvin::foundation

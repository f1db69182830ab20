#pragma once
// Memory for a small array that every control cycle makes and drops again (the
// wheel entries of a kinematics result). Each thread keeps one dropped block and
// hands it to its next request, so that a steady control loop neither allocates
// nor frees on the heap. The kept blocks live in libcorvin-foundation, so that a
// block made in one extension module and dropped in another is still reused.
// Thread-safe without locks or atomic operations; a request while the thread's block
// is taken (a second live array) is served by operator new, a drop while one is kept
// by operator delete, and a thread's kept block is freed when the thread ends.

#include <cstddef>
#include <new>

namespace corvin::foundation {

// Bytes of every block, enough for eight doubles.
inline constexpr std::size_t kCycleBlockBytes = 64;

// A block of kCycleBlockBytes, aligned for any fundamental type; throws
// std::bad_alloc.
void* takeCycleBlock();
// Gives back a block of takeCycleBlock.
void giveBackCycleBlock(void* block) noexcept;

// A std::allocator-like allocator that serves arrays of up to kCycleBlockBytes
// from the kept block and larger ones from operator new. All instances are equal.
template <class T>
struct CycleBlockAllocator {
    using value_type = T;

    CycleBlockAllocator() = default;
    template <class U>
    CycleBlockAllocator(const CycleBlockAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n <= kCycleBlockBytes / sizeof(T)) {
            return static_cast<T*>(takeCycleBlock());
        }
        return static_cast<T*>(::operator new(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept {
        if (n <= kCycleBlockBytes / sizeof(T)) {
            giveBackCycleBlock(p);
        } else {
            ::operator delete(p);
        }
    }

    template <class U>
    bool operator==(const CycleBlockAllocator<U>&) const noexcept {
        return true;
    }
};

}  // namespace corvin::foundation

/*
 * Keeps a per-thread free list for each 64-byte size class up to 1 KiB, holding at most 256 blocks
 * per class; a freed block stores the list link in its own bytes. freeFrame must get the same n as
 * allocateFrame so that both pick the same class.
 */
#include "platform/httpd/frame_pool.h"

#include <array>
#include <new>

namespace httpd::detail {

namespace {

constexpr std::size_t frameGrain = 64;
constexpr std::size_t frameClasses = 16;  // frames up to 1 KiB are kept
constexpr std::size_t keptPerClass = 256;

struct FrameCache {
    struct Free {
        Free* next;
    };
    std::array<Free*, frameClasses> heads{};
    std::array<std::size_t, frameClasses> counts{};
    ~FrameCache() {
        for (Free* f : heads)
            while (f) {
                Free* next = f->next;
                ::operator delete(f);
                f = next;
            }
    }
};

thread_local FrameCache frames;

// Example: sizes 1 to 64 give class 0, 65 gives 1 and 1024 gives 15; an n of 0 wraps to a huge
// class and goes to plain operator new.
std::size_t frameClass(std::size_t n) { return (n + frameGrain - 1) / frameGrain - 1; }

}  // namespace

void* allocateFrame(std::size_t n) {
    std::size_t k = frameClass(n);
    if (k >= frameClasses) return ::operator new(n);
    if (FrameCache::Free* f = frames.heads[k]) {
        frames.heads[k] = f->next;
        --frames.counts[k];
        return f;
    }
    // Rounding up to the class size lets the block serve any later request of that class.
    return ::operator new((k + 1) * frameGrain);
}

void freeFrame(void* p, std::size_t n) noexcept {
    std::size_t k = frameClass(n);
    if (k >= frameClasses || frames.counts[k] >= keptPerClass) {
        ::operator delete(p);
        return;
    }
    auto* f = static_cast<FrameCache::Free*>(p);
    f->next = frames.heads[k];
    frames.heads[k] = f;
    ++frames.counts[k];
}

}  // namespace httpd::detail

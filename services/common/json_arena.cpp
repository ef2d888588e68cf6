#include "json_arena.h"

#include <cstdint>
#include <cstdlib>

#include <jansson.h>
#include <sys/mman.h>

namespace north::service
{

namespace
{

thread_local json_arena *active = nullptr;

constexpr std::size_t block_size = std::size_t{4} << 20;
constexpr std::size_t alignment = 16;

void *arena_malloc(std::size_t size)
{
    return active != nullptr ? active->allocate(size) : std::malloc(size);
}

// jansson frees on the thread that allocated what it frees while it
// loads (its buffers as they grow, a document that failed); what the
// arena handed out stays until the arena goes.
void arena_free(void *p)
{
    if (active == nullptr || !active->owns(p))
        std::free(p);
}

// Before main(), so before any JSON value is made: a value made with one
// pair of functions must be freed with the same.
const bool installed = (json_set_alloc_funcs(arena_malloc, arena_free), true);

} // namespace

json_arena::json_arena() : outer_(active)
{
    (void)installed;
    active = this;
}

json_arena::~json_arena()
{
    active = outer_;
    for (const block &b : blocks_)
        munmap(b.start, b.size);
}

void *json_arena::allocate(std::size_t size)
{
    const std::size_t rounded = (size + alignment - 1) & ~(alignment - 1);
    if (rounded < size)
        return nullptr;
    if (static_cast<std::size_t>(end_ - next_) < rounded) {
        const std::size_t bytes = rounded > block_size ? rounded : block_size;
        void *start = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                           -1, 0);
        if (start == MAP_FAILED)
            return nullptr;
        blocks_.push_back({static_cast<char *>(start), bytes});
        next_ = static_cast<char *>(start);
        end_ = next_ + bytes;
    }
    void *p = next_;
    next_ += rounded;
    return p;
}

bool json_arena::owns(const void *p) const
{
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    for (const block &b : blocks_) {
        const auto start = reinterpret_cast<std::uintptr_t>(b.start);
        if (at >= start && at - start < b.size)
            return true;
    }
    return false;
}

} // namespace north::service

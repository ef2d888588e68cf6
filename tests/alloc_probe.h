// Test seam: the test program's own malloc family. It forwards to glibc's
// allocator, counts the allocations made while a window is open and
// remembers their sizes, fails a chosen allocation with ENOMEM, and tells
// whether chosen blocks were freed. Include it in exactly one source file
// of a test program.
//
// malloc() and calloc() are one family here: the compiler may turn a
// malloc() followed by a zero fill into calloc().
//
// Sanitizers bring their own allocator, which this would bypass: under
// them the seam is left out. Valgrind replaces it at run time. Either way
// alloc_probe::available() is false and the tests that need it skip.
#ifndef NORTH_TESTS_ALLOC_PROBE_H
#define NORTH_TESTS_ALLOC_PROBE_H

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define NORTH_ALLOC_PROBE 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) ||                         \
    __has_feature(memory_sanitizer)
#define NORTH_ALLOC_PROBE 0
#endif
#endif
#ifndef NORTH_ALLOC_PROBE
#define NORTH_ALLOC_PROBE 1
#endif

#if NORTH_ALLOC_PROBE
extern "C" {
void *__libc_malloc(std::size_t size);
void *__libc_calloc(std::size_t count, std::size_t size);
void *__libc_realloc(void *block, std::size_t size);
void __libc_free(void *block);
}
#endif

namespace alloc_probe
{

constexpr std::size_t max_blocks = 32;
constexpr std::size_t max_watched = 8;

struct state {
    std::atomic<long> calls{0}; // every malloc(): shows the seam is in use
    std::atomic<bool> counting{false};
    std::atomic<long> allocations{0}; // malloc, calloc, realloc in a window
    std::atomic<std::size_t> block_count{0};
    std::atomic<void *> blocks[max_blocks]{}; // the window's first blocks
    std::atomic<std::size_t> block_sizes[max_blocks]{};
    std::atomic<std::size_t> fail_size{0}; // the next allocation of this size fails
    std::atomic<void *> watched[max_watched]{};
    std::atomic<bool> watched_freed[max_watched]{};
};

inline state probe;

inline void watch_free(void *block);
inline bool freed(const void *block);
inline void unwatch(const void *block);
inline void fail_next_malloc(std::size_t size);

// Whether this program's malloc() and free() are the seam's: counting,
// failing and watching all work.
inline bool available()
{
#if NORTH_ALLOC_PROBE
    static const bool in_use = [] {
        void *(*volatile allocate)(std::size_t) = std::malloc;
        void (*volatile release)(void *) = std::free;
        constexpr std::size_t odd_size = 4093;
        const long before = probe.calls.load();
        fail_next_malloc(odd_size);
        void *failed = allocate(odd_size);
        void *block = allocate(odd_size);
        const bool counted = probe.calls.load() - before == 2;
        watch_free(block);
        release(block);
        const bool watched = freed(block);
        unwatch(block);
        probe.fail_size.store(0);
        if (failed != nullptr)
            release(failed);
        return counted && failed == nullptr && watched;
    }();
    return in_use;
#else
    return false;
#endif
}

// Memory for test doubles that must not show in the counts.
inline void *raw_malloc(std::size_t size)
{
#if NORTH_ALLOC_PROBE
    return __libc_malloc(size);
#else
    return std::malloc(size);
#endif
}

// The next malloc() or calloc() of exactly `size` bytes, by anyone, fails
// with ENOMEM.
inline void fail_next_malloc(std::size_t size)
{
    probe.fail_size.store(size);
}
inline void clear_failure()
{
    probe.fail_size.store(0);
}

// Remembers `block` so that freed(block) tells whether free() got it.
inline void watch_free(void *block)
{
    for (std::size_t i = 0; i < max_watched; ++i) {
        void *expected = nullptr;
        if (probe.watched[i].compare_exchange_strong(expected, block)) {
            probe.watched_freed[i].store(false);
            return;
        }
    }
}

inline bool freed(const void *block)
{
    for (std::size_t i = 0; i < max_watched; ++i)
        if (probe.watched[i].load() == block)
            return probe.watched_freed[i].load();
    return false;
}

inline void unwatch(const void *block)
{
    for (std::size_t i = 0; i < max_watched; ++i)
        if (probe.watched[i].load() == block)
            probe.watched[i].store(nullptr);
}

inline void forget_watched()
{
    for (std::size_t i = 0; i < max_watched; ++i)
        probe.watched[i].store(nullptr);
}

// Counts the allocations between its construction and stop().
class window
{
  public:
    window()
    {
        probe.allocations.store(0);
        probe.block_count.store(0);
        probe.counting.store(true);
    }
    ~window() { stop(); }
    window(const window &) = delete;
    window &operator=(const window &) = delete;

    void stop() { probe.counting.store(false); }
    long allocations() const { return probe.allocations.load(); }
    // The sizes asked for, in order (the first max_blocks).
    std::vector<std::size_t> sizes() const
    {
        std::vector<std::size_t> out;
        const std::size_t count = probe.block_count.load();
        for (std::size_t i = 0; i < count && i < max_blocks; ++i)
            out.push_back(probe.block_sizes[i].load());
        return out;
    }
    // The size asked for `block` if the window allocated it, else 0.
    std::size_t size_of(const void *block) const
    {
        const std::size_t count = probe.block_count.load();
        for (std::size_t i = 0; i < count && i < max_blocks; ++i)
            if (probe.blocks[i].load() == block)
                return probe.block_sizes[i].load();
        return 0;
    }
};

} // namespace alloc_probe

#if NORTH_ALLOC_PROBE
namespace alloc_probe::detail
{

// True when this allocation is the one to fail.
inline bool allocation_fails(std::size_t size)
{
    std::size_t failing = size;
    if (size == 0 || !probe.fail_size.compare_exchange_strong(failing, 0))
        return false;
    errno = ENOMEM;
    return true;
}

inline void *counted(void *block, std::size_t size)
{
    if (block != nullptr && probe.counting.load(std::memory_order_relaxed)) {
        probe.allocations.fetch_add(1);
        const std::size_t index = probe.block_count.fetch_add(1);
        if (index < max_blocks) {
            probe.block_sizes[index].store(size);
            probe.blocks[index].store(block);
        }
    }
    return block;
}

} // namespace alloc_probe::detail

extern "C" {

void *malloc(std::size_t size) noexcept
{
    using namespace alloc_probe::detail;
    alloc_probe::probe.calls.fetch_add(1, std::memory_order_relaxed);
    return allocation_fails(size) ? nullptr : counted(__libc_malloc(size), size);
}

void *calloc(std::size_t count, std::size_t size) noexcept
{
    using namespace alloc_probe::detail;
    return allocation_fails(count * size) ? nullptr
                                          : counted(__libc_calloc(count, size), count * size);
}

void *realloc(void *block, std::size_t size) noexcept
{
    return alloc_probe::detail::counted(__libc_realloc(block, size), size);
}

void free(void *block) noexcept
{
    using alloc_probe::probe;
    if (block != nullptr)
        for (std::size_t i = 0; i < alloc_probe::max_watched; ++i)
            if (probe.watched[i].load(std::memory_order_relaxed) == block)
                probe.watched_freed[i].store(true);
    __libc_free(block);
}

} // extern "C"
#endif

#endif // NORTH_TESTS_ALLOC_PROBE_H

// The sizes of text buffers, recorded by address.
//
// A process-wide table: refreshes of different entries may run in parallel
// threads, so it has a lock (a plain pthread mutex: the library needs no
// C++ runtime), taken only when a copy needs the exact size. Nothing tells
// the table when the service frees a buffer, so a slot may outlive its
// buffer, and the allocator may hand the address out again for a block of
// another size. Two things keep that harmless: every copy is bounded by
// malloc_usable_size() of the block that is there now, and a slot whose
// size exceeds that block is forgotten as soon as a copy sees it. A new
// buffer at a known address replaces the slot's size. The table grows with
// the number of distinct buffer addresses the process has seen, which the
// allocator's reuse of freed blocks keeps near the number of live ones.

#include "values/text_buffer.h"

#include <malloc.h>
#include <pthread.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace north
{

namespace
{

class size_table
{
  public:
    // False when the table cannot grow; errno is ENOMEM then.
    bool record(const void *buffer, std::size_t size)
    {
        if ((used_ + 1) * 2 > capacity_ && !grow())
            return false;
        slot &found = find_slot(slots_, capacity_, key_of(buffer));
        if (found.key == 0) {
            found.key = key_of(buffer);
            ++used_;
        }
        found.size = size;
        return true;
    }

    // 0 when the buffer was not recorded.
    std::size_t size_of(const void *buffer) const
    {
        if (capacity_ == 0)
            return 0;
        const slot &found = find_slot(slots_, capacity_, key_of(buffer));
        return found.key != 0 ? found.size : 0;
    }

    // Empties the buffer's slot, if it has one, and moves the slots after
    // it in its probe run back, so that no later key is cut off from its
    // home by the hole.
    void forget(const void *buffer)
    {
        if (capacity_ == 0)
            return;
        slot *hole = &find_slot(slots_, capacity_, key_of(buffer));
        if (hole->key == 0)
            return;
        const std::size_t mask = capacity_ - 1;
        std::size_t empty = static_cast<std::size_t>(hole - slots_);
        for (std::size_t next = (empty + 1) & mask; slots_[next].key != 0;
             next = (next + 1) & mask) {
            // The slot at `next` may move to `empty` when its home does not
            // lie in the cyclic range (empty, next].
            const std::size_t home = home_of(slots_[next].key) & mask;
            const bool stays =
                empty <= next ? (empty < home && home <= next) : (empty < home || home <= next);
            if (stays)
                continue;
            slots_[empty] = slots_[next];
            empty = next;
        }
        slots_[empty] = slot{0, 0};
        --used_;
    }

  private:
    struct slot {
        std::uintptr_t key; // 0: empty
        std::size_t size;
    };

    static std::uintptr_t key_of(const void *buffer)
    {
        return reinterpret_cast<std::uintptr_t>(buffer);
    }

    // Heap addresses share their low (alignment) bits and cluster: mix all
    // bits into the low ones that pick the slot.
    static std::size_t home_of(std::uintptr_t key)
    {
        std::uint64_t mixed = key;
        mixed ^= mixed >> 31;
        mixed *= 0x9E3779B97F4A7C15ull;
        mixed ^= mixed >> 29;
        return static_cast<std::size_t>(mixed);
    }

    // Open addressing, linear probing; the capacity is a power of two.
    static slot &find_slot(slot *slots, std::size_t capacity, std::uintptr_t key)
    {
        for (std::size_t index = home_of(key);; ++index) {
            slot &candidate = slots[index & (capacity - 1)];
            if (candidate.key == key || candidate.key == 0)
                return candidate;
        }
    }

    bool grow()
    {
        const std::size_t capacity = capacity_ != 0 ? capacity_ * 2 : first_capacity;
        auto *slots = static_cast<slot *>(std::calloc(capacity, sizeof(slot)));
        if (slots == nullptr) {
            errno = ENOMEM;
            return false;
        }
        for (std::size_t i = 0; i < capacity_; ++i)
            if (slots_[i].key != 0)
                find_slot(slots, capacity, slots_[i].key) = slots_[i];
        std::free(slots_);
        slots_ = slots;
        capacity_ = capacity;
        return true;
    }

    static constexpr std::size_t first_capacity = 64;

    slot *slots_ = nullptr;
    std::size_t capacity_ = 0;
    std::size_t used_ = 0;
};

pthread_mutex_t table_lock = PTHREAD_MUTEX_INITIALIZER;
size_table table;
pthread_once_t fork_once = PTHREAD_ONCE_INIT;

class table_hold
{
  public:
    table_hold() { pthread_mutex_lock(&table_lock); }
    ~table_hold() { pthread_mutex_unlock(&table_lock); }
    table_hold(const table_hold &) = delete;
    table_hold &operator=(const table_hold &) = delete;
};

// A fork while another thread holds the lock must not leave the child with
// a lock that nobody will release.
void before_fork()
{
    pthread_mutex_lock(&table_lock);
}
void after_fork()
{
    pthread_mutex_unlock(&table_lock);
}
void watch_forks()
{
    pthread_atfork(before_fork, after_fork, after_fork);
}

// The recorded size of `buffer` if it fits the block that is there now
// (`usable` bytes), else 0; a slot that does not fit belonged to a block
// that is gone, and is forgotten.
std::size_t recorded_size(const char *buffer, std::size_t usable)
{
    table_hold hold;
    const std::size_t size = table.size_of(buffer);
    if (size <= usable)
        return size;
    table.forget(buffer);
    return 0;
}

} // namespace

char *new_text_buffer(std::uint32_t length)
{
    pthread_once(&fork_once, watch_forks);
    const std::size_t size = std::size_t(length) + 1;
    if (size == 0) { // the length plus one does not fit a size_t
        errno = ENOMEM;
        return nullptr;
    }
    auto *buffer = static_cast<char *>(std::malloc(size));
    if (buffer == nullptr)
        return nullptr;
    std::memset(buffer, 0, size);
    bool recorded;
    {
        table_hold hold;
        recorded = table.record(buffer, size);
    }
    if (!recorded) {
        std::free(buffer);
        errno = ENOMEM;
        return nullptr;
    }
    return buffer;
}

void copy_into_text_buffer(char *buffer, const char *text, std::uint32_t size)
{
    // Whatever the table says, the copy stays inside the block that is at
    // `buffer` now.
    const std::size_t usable = malloc_usable_size(buffer);
    std::size_t bound = size < usable ? size : usable;
    if (bound == 0)
        return;
    // A buffer the refresh gave holds a text shorter than its size, so when
    // that text has bound - 1 bytes or more, a copy of bound bytes is
    // within it and the exact size is not needed (its look-up takes the
    // table's lock). In a steady refresh every copy is one. The scan never
    // reads past the text's terminator, nor past bound - 1 bytes.
    if (strnlen(buffer, bound - 1) < bound - 1) {
        const std::size_t own = recorded_size(buffer, usable);
        if (own != 0 && own < bound)
            bound = own;
    }
    const std::size_t length = strnlen(text, bound - 1);
    std::memcpy(buffer, text, length);
    buffer[length] = '\0';
}

std::size_t recorded_text_buffer_size(const char *buffer)
{
    table_hold hold;
    return table.size_of(buffer);
}

} // namespace north

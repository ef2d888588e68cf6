// The sizes of text buffers, recorded by address.
//
// A process-wide table: refreshes of different entries may run in parallel
// threads, so it has a lock, taken once per text cell and refresh. Nothing
// tells the table when the service frees a buffer. A freed address keeps
// its slot until the allocator hands it out again for a new buffer, whose
// size then replaces the old one; a stale slot is never consulted, since
// only cells that the refresh filled are looked up. The table grows with
// the number of distinct buffer addresses the process has seen, which the
// allocator's reuse of freed blocks keeps near the number of live ones.

#include "text_buffer.h"

#include <pthread.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>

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

  private:
    struct slot {
        std::uintptr_t key; // 0: empty
        std::size_t size;
    };

    static std::uintptr_t key_of(const void *buffer)
    {
        return reinterpret_cast<std::uintptr_t>(buffer);
    }

    // Open addressing, linear probing; the capacity is a power of two.
    static slot &find_slot(slot *slots, std::size_t capacity, std::uintptr_t key)
    {
        // Heap addresses share their low (alignment) bits and cluster: mix
        // all bits into the low ones that pick the slot.
        std::uint64_t mixed = key;
        mixed ^= mixed >> 31;
        mixed *= 0x9E3779B97F4A7C15ull;
        mixed ^= mixed >> 29;
        for (auto index = static_cast<std::size_t>(mixed);; ++index) {
            slot &candidate = slots[index & (capacity - 1)];
            if (candidate.key == key || candidate.key == 0)
                return candidate;
        }
    }

    bool grow()
    {
        const std::size_t capacity = capacity_ != 0 ? capacity_ * 2 : 64;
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

    slot *slots_ = nullptr;
    std::size_t capacity_ = 0;
    std::size_t used_ = 0;
};

std::mutex table_lock;
size_table table;
pthread_once_t fork_once = PTHREAD_ONCE_INIT;

// A fork while another thread holds the lock must not leave the child with
// a lock that nobody will release.
void before_fork()
{
    table_lock.lock();
}
void after_fork()
{
    table_lock.unlock();
}
void watch_forks()
{
    pthread_atfork(before_fork, after_fork, after_fork);
}

// A buffer the table does not know holds a terminated text within its own
// block, so its text length plus one never exceeds its size.
std::size_t size_of(const char *buffer)
{
    std::size_t size;
    {
        std::lock_guard<std::mutex> hold(table_lock);
        size = table.size_of(buffer);
    }
    return size != 0 ? size : std::strlen(buffer) + 1;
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
        std::lock_guard<std::mutex> hold(table_lock);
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
    if (size == 0)
        return;
    // The buffer's size is at least the length of the text it holds plus
    // one, so when that text has size - 1 bytes or more, a copy of size
    // bytes is within it and needs no look-up (which takes the table's
    // lock). In a steady refresh every copy is one. The scan stops there:
    // it never reads past the text's terminator, nor past size - 1 bytes.
    std::size_t bound = size;
    if (strnlen(buffer, size - 1) < size - 1) {
        const std::size_t own = size_of(buffer);
        bound = size < own ? size : own;
    }
    const std::size_t length = strnlen(text, bound - 1);
    std::memcpy(buffer, text, length);
    buffer[length] = '\0';
}

} // namespace north

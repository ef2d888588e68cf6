// The memory of the JSON a service loads its mapping table into, given
// back whole: jansson's allocations on a thread while a json_arena lives
// there come from blocks of the arena's own, and its destructor unmaps
// them. A table of 100k points takes some 100 MB of small JSON values;
// freed one by one they would stay in the heap, interleaved with the
// entries allocated meanwhile, and cost a second of json_decref and
// malloc_trim at every load. Everything else that uses jansson (on other
// threads, or on this one without an arena) allocates with malloc as
// before.
#ifndef NORTH_SERVICE_JSON_ARENA_H
#define NORTH_SERVICE_JSON_ARENA_H

#include <cstddef>
#include <vector>

namespace north::service
{

class json_arena
{
  public:
    /** From now on jansson's allocations on this thread are the arena's. */
    json_arena();
    /**
     * Unmaps every block: JSON values made in the arena are gone, never to
     * be used or decref'ed (they need not be). The thread allocates with
     * malloc again.
     */
    ~json_arena();
    json_arena(const json_arena &) = delete;
    json_arena &operator=(const json_arena &) = delete;

    /** size bytes, 16-byte aligned; nullptr when no block can be mapped. */
    void *allocate(std::size_t size);
    /** Whether `p` lies in one of the arena's blocks. */
    bool owns(const void *p) const;

  private:
    struct block {
        char *start;
        std::size_t size;
    };
    std::vector<block> blocks_;
    char *next_ = nullptr; // free space of the last block
    char *end_ = nullptr;
    json_arena *outer_; // an arena of the same thread that this one stands in for
};

} // namespace north::service

#endif

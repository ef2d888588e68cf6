// Text buffers of text points (northDataType 9). Each cell gets its buffer
// once, sized by the length the store gave at that refresh plus one, and
// keeps it for the life of the entry; later copies are bounded by that
// size. The entry has no field for it, and the pointer must stay the start
// of a plain malloc() block that the service frees with free(), so the
// size is recorded beside the buffer, keyed by its address. Every copy is
// also bounded by the malloc block found at the address, so a recorded
// size that outlived its buffer never leads a copy out of bounds.
#ifndef NORTH_SRC_VALUES_TEXT_BUFFER_H
#define NORTH_SRC_VALUES_TEXT_BUFFER_H

#include <cstddef>
#include <cstdint>

namespace north
{

// A zero-filled malloc() block of `length` + 1 bytes, its size recorded.
// Null with errno set when it cannot be had.
char *new_text_buffer(std::uint32_t length);

// Copies `text` into `buffer` as snprintf(buffer, size, "%s") would, the
// size never more than the buffer's own: at most size - 1 bytes and a NUL;
// nothing for a size of 0. `buffer` is the start of a live malloc() block
// holding a terminated text; its own size is the recorded one, or the
// block's usable size when none is recorded or the recorded one exceeds
// the block (that record is then dropped).
void copy_into_text_buffer(char *buffer, const char *text, std::uint32_t size);

// The size recorded for `buffer`, 0 for none. For tests.
std::size_t recorded_text_buffer_size(const char *buffer);

} // namespace north

#endif // NORTH_SRC_VALUES_TEXT_BUFFER_H

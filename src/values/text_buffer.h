// Text buffers of text points (northDataType 9). Each cell gets its buffer
// once, sized by the length the store gave at that refresh plus one, and
// keeps it for the life of the entry; later copies are bounded by that
// size. The entry has no field for it, and the pointer must stay the start
// of a plain malloc() block that the service frees with free(), so the
// size is recorded beside the buffer, keyed by its address.
#ifndef NORTH_SRC_NORTH_TEXT_BUFFER_H
#define NORTH_SRC_NORTH_TEXT_BUFFER_H

#include <cstdint>

namespace north
{

// A zero-filled malloc() block of `length` + 1 bytes, its size recorded.
// Null with errno set when it cannot be had.
char *new_text_buffer(std::uint32_t length);

// Copies `text` into `buffer` as snprintf(buffer, size, "%s") would, the
// size never more than the buffer's own: at most size - 1 bytes and a NUL;
// nothing for a size of 0.
void copy_into_text_buffer(char *buffer, const char *text, std::uint32_t size);

} // namespace north

#endif // NORTH_SRC_NORTH_TEXT_BUFFER_H

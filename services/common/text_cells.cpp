#include "text_cells.h"

#include <cstdlib>
#include <cstring>

#include <string.h> // strnlen (POSIX)

namespace north::service
{

namespace
{

// Notes the room of each buffer that the last refresh gave (a cell that
// was NULL before it). value[0]'s is exact: the refresh that allocates it
// sets valueLen to the length it allocates for, and the buffer holds that
// many bytes of text. value[1]'s length is not told: the refresh copied
// at most its length less one byte into it, and a text as long as its
// length or longer (what every store hands out) fills that, so the room
// is what it holds plus one.
void note_new_buffers(const mapping_table_entry &entry, text_cells &cells, const bool was_null[2])
{
    if (was_null[0] && entry.value[0].text != nullptr)
        cells.room[0] = entry.valueLen;
    if (was_null[1] && entry.value[1].text != nullptr)
        cells.room[1] = static_cast<std::uint32_t>(std::strlen(entry.value[1].text)) + 1;
}

// A cell whose text fills its buffer may have been cut; one whose buffer
// holds the capacity already serves all that is served.
bool may_be_cut(const mapping_table_entry &entry, const text_cells &cells)
{
    for (int k = 0; k < 2; ++k) {
        const char *text = entry.value[k].text;
        if (text != nullptr && cells.room[k] < cells.capacity &&
            strnlen(text, cells.room[k]) >= cells.room[k])
            return true;
    }
    return false;
}

} // namespace

int refresh_text_point(mapping_table_entry &entry, text_cells &cells)
{
    bool was_null[2] = {entry.value[0].text == nullptr, entry.value[1].text == nullptr};
    int rc = update_mapping_table_value(&entry);
    if (rc == 0)
        note_new_buffers(entry, cells, was_null);
    if (rc == 0 && cells.capacity > 0 && may_be_cut(entry, cells)) {
        // Back to NULL, the library's way of sizing a cell again.
        for (auto &cell : entry.value) {
            std::free(cell.text);
            cell.text = nullptr;
        }
        was_null[0] = was_null[1] = true;
        rc = update_mapping_table_value(&entry);
        if (rc == 0)
            note_new_buffers(entry, cells, was_null);
    }
    if (cells.capacity > 0)
        entry.valueLen = cells.capacity;
    return rc;
}

} // namespace north::service

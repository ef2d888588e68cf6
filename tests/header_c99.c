/* Compiled as pedantic C99 (with clang: every warning) and -Wcast-qual, as
 * errors: the public header must stay plain C. */
#include <string.h>

#include "north.h"

int north_header_c99_check(void);

/* The data-type list builds a table with a row per code. */
#define NORTH_HEADER_CODE_OF(name) NORTH_TYPE_##name,
static const int data_type_codes[] = {NORTH_DATA_TYPES(NORTH_HEADER_CODE_OF)};
typedef char north_header_one_code_each
    [sizeof data_type_codes / sizeof data_type_codes[0] == NORTH_DATA_TYPE_COUNT ? 1 : -1];

int north_header_c99_check(void)
{
    mapping_table_entry entry;
    north_link head;
    const north_link *const_head = &head;
    memset(&entry, 0, sizeof entry);
    head.next = &entry.next;
    entry.readWrite = NORTH_ACCESS_RW;
    entry.measureUploadType = NORTH_UPLOAD_DEAD_ZONE;
    return NORTH_ENTRY_OF(head.next) == &entry &&
                   NORTH_CONST_ENTRY_OF(const_head->next) == &entry &&
                   data_type_codes[NORTH_DATA_TYPE_COUNT - 1] == NORTH_TYPE_BCD32
               ? 0
               : 1;
}

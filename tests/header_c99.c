/* Compiled as pedantic C99 (with clang: every warning) and -Wcast-qual, as
 * errors: the public header must stay plain C. */
#include <string.h>

#include "north.h"

int north_header_c99_check(void);

int north_header_c99_check(void)
{
    mapping_table_entry entry;
    north_link head;
    const north_link *const_head = &head;
    memset(&entry, 0, sizeof entry);
    head.next = &entry.next;
    return NORTH_ENTRY_OF(head.next) == &entry && NORTH_CONST_ENTRY_OF(const_head->next) == &entry
               ? 0
               : 1;
}

/* Compiled as pedantic C99: the public header must stay plain C. */
#include <string.h>

#include "north.h"

int north_header_c99_check(void);

int north_header_c99_check(void)
{
    mapping_table_entry entry;
    north_link head;
    memset(&entry, 0, sizeof entry);
    head.next = &entry.next;
    return NORTH_ENTRY_OF(head.next) == &entry ? 0 : 1;
}

// Compiled with every warning as an error (clang's -Weverything, GCC's
// strictest C++ set, -Wcast-qual with both): the public header must be as
// clean for C++ users as for C ones.
#include <cstring>

#include "north.h"

int north_header_cxx_check();

int north_header_cxx_check()
{
    mapping_table_entry entry;
    std::memset(&entry, 0, sizeof entry);
    north_link head;
    head.next = &entry.next;
    const north_link *const_head = &head;
    const mapping_table_entry *const_entry = NORTH_CONST_ENTRY_OF(const_head->next);
    return NORTH_ENTRY_OF(head.next) == &entry && const_entry == &entry ? 0 : 1;
}

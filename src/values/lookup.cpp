// find_mapping_table_by_name(): one pass over the service's intrusive list.
#define NORTH_LOG_SOURCE "north"

#include <cstring>

#include "log.h"
#include "north.h"

extern "C" NORTH_EXPORT mapping_table_entry *
find_mapping_table_by_name(const north_link *head, const char *ctrl_name, const char *measure_name)
{
    if (head == nullptr || ctrl_name == nullptr || measure_name == nullptr) {
        NORTH_ERROR("args is null");
        return nullptr;
    }
    // In list order, so of two entries with the same names the one nearer
    // the head is found.
    for (const north_link *link = head->next; link != nullptr; link = link->next) {
        const mapping_table_entry *entry = NORTH_CONST_ENTRY_OF(link);
        if (std::strcmp(entry->ctrlName, ctrl_name) == 0 &&
            std::strcmp(entry->measureName, measure_name) == 0)
            // As strchr() does: the entries are the caller's, the head
            // const only because the walk does not change the list.
            return const_cast<mapping_table_entry *>(entry);
    }
    return nullptr;
}

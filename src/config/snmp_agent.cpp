// Kind 10, SNMP agent: the object identifier and the number of its last arc.
#define NORTH_LOG_SOURCE "config"

#include <cstddef>
#include <cstring>

#include "../../platform/common.h"
#include "../log.h"
#include "describe.h"
#include "keys.h"
#include "parsers.h"

namespace north::config
{

int get_oid_index(const char *oid)
{
    const char *dot = oid != nullptr ? std::strrchr(oid, '.') : nullptr;
    if (dot == nullptr) {
        NORTH_ERROR("args is null");
        return -1;
    }
    char arc[32];
    strlcpy(arc, dot + 1, sizeof arc);
    return decimal_int(arc);
}

constexpr key_row snmp_rows[] = {
    copy_row("oid", offsetof(snmp_agent_args, oid), sizeof(snmp_agent_args::oid), "  oid %s"),
};
static_assert(echo_formats_fit(snmp_rows));

int parse_snmp_agent_args(const json_t *object, mapping_table_entry *entry)
{
    auto *args = static_cast<snmp_agent_args *>(entry->args);
    if (read_rows(key_reader(object, __func__), args, snmp_rows) != 0)
        return -1;
    // An identifier without '.' is logged but keeps the point: index -1.
    args->index = get_oid_index(args->oid);
    return 0;
}

} // namespace north::config

// Kind 3, OPC UA server: the node id, split as in ns=2;i=850 or ns=2;s=Pump.
// The identifier kind is not read from the text but from the record's
// idType, which the service sets.
#define NORTH_LOG_SOURCE "config"

#include <cstring>

#include "common.h"
#include "config/keys.h"
#include "config/protocols.h"
#include "log.h"

namespace north::config
{

namespace
{
constexpr int id_numeric = 1;
constexpr int id_string = 0;
} // namespace

int prase_nodeId(int id_type, mapping_table_entry *entry)
{
    auto *args = static_cast<opcua_server_args *>(entry->args);
    char work[128] = {};
    strlcpy(work, args->nodeId, sizeof work);
    const char *semicolon = std::strchr(work, ';');
    if (semicolon == nullptr)
        return -1;

    // "ns=" and "i="/"s=" are skipped by position, not looked at.
    const std::size_t ns_length = static_cast<std::size_t>(semicolon - work);
    args->nsIndex = ns_length > 3 ? decimal_int(work + 3) : 0;

    const std::size_t id_start = ns_length + 3;
    const char *identifier = id_start <= std::strlen(work) ? work + id_start : "";
    if (id_type == id_numeric)
        args->numericId = decimal_int(identifier);
    else if (id_type == id_string)
        strlcpy(args->stringId, identifier, sizeof args->stringId);
    return 0;
}

int parse_opcua_server_args(const json_t *object, mapping_table_entry *entry)
{
    const char *node_id = key_reader(object, __func__).text("nodeId");
    if (node_id == nullptr)
        return -1;
    auto *args = static_cast<opcua_server_args *>(entry->args);
    strlcpy(args->nodeId, node_id, sizeof args->nodeId);
    // A node id without ';' keeps the split fields; that is no failure.
    (void)prase_nodeId(args->idType, entry);
    if (args->idType == id_numeric)
        NORTH_DEBUG("    nodeId %s(ns:%d, i:%d)", args->nodeId, args->nsIndex, args->numericId);
    else
        NORTH_DEBUG("    nodeId %s(ns:%d, s:%s)", args->nodeId, args->nsIndex, args->stringId);
    return 0;
}

} // namespace north::config

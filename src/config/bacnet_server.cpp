// Kind 6, BACnet server: object type by name and object instance.
#define NORTH_LOG_SOURCE "config"

#include <cstring>

#include "../log.h"
#include "keys.h"
#include "parsers.h"

namespace north::config
{

// BACnetObjectType numbers of ASHRAE 135, the types a gateway point maps to.
const object_type_name bacnet_object_types[10] = {
    {"AI", 0},    // analog-input
    {"AO", 1},    // analog-output
    {"AV", 2},    // analog-value
    {"BI", 3},    // binary-input
    {"BO", 4},    // binary-output
    {"BV", 5},    // binary-value
    {"LOOP", 12}, // loop
    {"MSI", 13},  // multi-state-input
    {"MSO", 14},  // multi-state-output
    {"MSV", 19},  // multi-state-value
};

int parse_bacnet_server_args(const json_t *object, mapping_table_entry *entry)
{
    auto *args = static_cast<bacnet_server_args *>(entry->args);
    const key_reader reader(object, __func__);
    // Both keys are checked before the name is looked up or anything stored.
    const json_t *type = reader.find("objectType", key_type::text);
    if (type == nullptr)
        return -1;
    const json_t *instance = reader.find("objectInstance", key_type::number);
    if (instance == nullptr)
        return -1;

    const char *name = json_string_value(type);
    for (const auto &row : bacnet_object_types) {
        if (std::strcmp(row.name, name) != 0)
            continue;
        args->objectType = row.code;
        args->objectInstance = low32(instance);
        NORTH_DEBUG("    objectType:%d, objectInstance:%d", args->objectType, args->objectInstance);
        return 0;
    }
    NORTH_ERROR("error bacnet object type");
    return -1;
}

} // namespace north::config

// Kind 6, BACnet server: object type by name and object instance.
#define NORTH_LOG_SOURCE "config"

#include "config/keys.h"
#include "config/protocols.h"
#include "log.h"

namespace north::config
{

namespace
{

// BACnetObjectType numbers of ASHRAE 135, the types a gateway point maps to.
constexpr name_code object_types[] = {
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

} // namespace

constexpr name_table bacnet_object_types = object_types;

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

    const name_code *row = find_name(object_types, json_string_value(type));
    if (row == nullptr) {
        NORTH_ERROR("error bacnet object type");
        return -1;
    }
    args->objectType = row->code;
    args->objectInstance = low32(instance);
    NORTH_DEBUG("    objectType:%d, objectInstance:%d", args->objectType, args->objectInstance);
    return 0;
}

} // namespace north::config

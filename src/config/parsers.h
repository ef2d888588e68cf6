// The protocol parsers behind north_parse_mapping_table() and their
// helpers. Internal: each takes the mapping-table object and the entry,
// writes the record behind entry->args, and returns 0 or -1.
#ifndef NORTH_SRC_CONFIG_PARSERS_H
#define NORTH_SRC_CONFIG_PARSERS_H

#include "../../include/north.h"

namespace north::config
{

int parse_modbus_slave_args(const json_t *object, mapping_table_entry *entry);
int parse_iec_server_args(const json_t *object, mapping_table_entry *entry);
int parse_opcua_server_args(const json_t *object, mapping_table_entry *entry);
int parse_sl651_args(const json_t *object, mapping_table_entry *entry);
int parse_hj212_client_args(const json_t *object, mapping_table_entry *entry);
int parse_bacnet_server_args(const json_t *object, mapping_table_entry *entry);
int parse_dnp3_args(const json_t *object, mapping_table_entry *entry);
int parse_iec61850_server_args(const json_t *object, mapping_table_entry *entry);
int parse_snmp_agent_args(const json_t *object, mapping_table_entry *entry);

// OPC UA: splits args->nodeId by the record's idType; 0 when it held a ';'.
int prase_nodeId(int id_type, mapping_table_entry *entry);

// SL651 element identifier code of an element name, 0 (logged) if unknown.
int parse_identifi(const char *name);

// SNMP: the number after the last '.' of `oid`, -1 (logged) when none.
int get_oid_index(const char *oid);

// The parser of a protocol kind; nullptr for kind 8 and unknown kinds.
using protocol_parser = int (*)(const json_t *, mapping_table_entry *);
protocol_parser parser_of(north_protocol_kind kind);

// Name tables, shared with tools that describe the mapping table.
struct element_name {
    const char *name;
    int code;
};
extern const element_name sl651_elements[62];

struct object_type_name {
    const char *name;
    int code;
};
extern const object_type_name bacnet_object_types[10];
extern const object_type_name iec61850_cdc_types[8];

} // namespace north::config

#endif // NORTH_SRC_CONFIG_PARSERS_H

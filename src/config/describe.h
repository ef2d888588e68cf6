// What each mapping-table parser reads, for tools that describe or check
// mapping tables (the `north` tool's schema and check). The row tables are
// the parsers' own, so a description can never drift from what is parsed;
// the parsers written as code list their keys below, and the tool's schema
// test checks those lists against what the parsers accept.
#ifndef NORTH_SRC_CONFIG_DESCRIBE_H
#define NORTH_SRC_CONFIG_DESCRIBE_H

#include <cstddef>

#include "../../include/north.h"
#include "keys.h"

namespace north::config
{

// The common keys, read by north_parse_mapping_table() for every kind.
extern const key_row entry_rows[8];

// The protocol parsers that are one table walk.
extern const key_row iec_rows[6];
extern const key_row hj212_rows[2];
extern const key_row dnp3_rows[2];
extern const key_row iec61850_rows[8];
extern const key_row snmp_rows[1];

// A key read by a parser written as code, in the order it is read. Each of
// these parsers is read unconditionally; the names behind "identifi" and
// "objectType" are sl651_elements and bacnet_object_types (parsers.h).
struct custom_key {
    const char *key;
    key_type type;
};

inline constexpr custom_key modbus_slave_keys[] = {
    {"startMapAddr", key_type::text}, // address type byte, then the one-based number
    {"endMapAddr", key_type::text},   // the same form; its type byte is skipped
};
inline constexpr custom_key opcua_server_keys[] = {{"nodeId", key_type::text}};
inline constexpr custom_key sl651_keys[] = {{"identifi", key_type::text}};
// Both are checked before the name is looked up (parse_bacnet_server_args).
inline constexpr custom_key bacnet_server_keys[] = {
    {"objectType", key_type::text},
    {"objectInstance", key_type::number},
};

template <typename T> struct table_view {
    const T *items = nullptr;
    std::size_t count = 0;

    const T *begin() const { return items; }
    const T *end() const { return items + count; }
};

template <typename T, std::size_t N> constexpr table_view<T> view_of(const T (&items)[N])
{
    return {items, N};
}

// The row table of a kind's parser; empty for parsers written as code,
// kind 8 and unknown kinds.
inline table_view<key_row> protocol_rows(north_protocol_kind kind)
{
    switch (kind) {
    case NORTH_PROTO_IEC_SERVER: return view_of(iec_rows);
    case NORTH_PROTO_HJ212_CLIENT: return view_of(hj212_rows);
    case NORTH_PROTO_DNP3: return view_of(dnp3_rows);
    case NORTH_PROTO_IEC61850_SERVER: return view_of(iec61850_rows);
    case NORTH_PROTO_SNMP_AGENT: return view_of(snmp_rows);
    default: return {};
    }
}

// The keys of a kind's parser written as code; empty for the others.
inline table_view<custom_key> protocol_custom_keys(north_protocol_kind kind)
{
    switch (kind) {
    case NORTH_PROTO_MODBUS_SLAVE: return view_of(modbus_slave_keys);
    case NORTH_PROTO_OPCUA_SERVER: return view_of(opcua_server_keys);
    case NORTH_PROTO_SL651: return view_of(sl651_keys);
    case NORTH_PROTO_BACNET_SERVER: return view_of(bacnet_server_keys);
    default: return {};
    }
}

} // namespace north::config

#endif // NORTH_SRC_CONFIG_DESCRIBE_H

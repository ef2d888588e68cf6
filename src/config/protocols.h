// The protocol kinds, one row each: everything the library, the north tool
// and the tests know of a kind. north_parse_mapping_table() parses by the
// row, and the tool takes its names, record size, key descriptions and
// address columns from it. Adding a protocol adds its row to protocols.cpp,
// its record to north.h (and a member to north_any_args), and a source
// file only for what its parser does beyond reading keys.
#ifndef NORTH_SRC_CONFIG_PROTOCOLS_H
#define NORTH_SRC_CONFIG_PROTOCOLS_H

#include <cstddef>

#include "../table.h"
#include "keys.h"
#include "north.h"

namespace north::config
{

// A parser written as code: reads the kind's keys of `object` into the
// record behind entry->args. @return 0, or -1 after the error line
using protocol_parser = int (*)(const json_t *object, mapping_table_entry *entry);

// One part of a point's address as the tool shows it: the label, then an
// int32 field (by its name in `names` when that holds it) or a text field.
struct address_part {
    const char *label;
    std::size_t offset;
    bool text = false;
    const name_table *names = nullptr;
};

// Where a record holds the address range a point covers (Modbus): the
// int32 fields of the function code and of the first and last address.
struct range_fields {
    std::size_t function;
    std::size_t first;
    std::size_t last;
};

// A text field of a record: a NUL-terminated char array the parser writes.
struct text_field {
    const char *name;
    std::size_t offset;
    std::size_t size;
};

// A field of a record that a parser written as code fills, for tools that
// show records (the Node binding's point.args): its name, where it is, and
// whether it is a char array or an int32.
struct record_field {
    const char *name;
    std::size_t offset;
    bool text = false;
};

struct protocol {
    north_protocol_kind kind = 0;
    const char *name = nullptr;         // the tool's --protocol; examples/<name>.json
    const char *title = nullptr;        // for people
    std::size_t record_size = 0;        // of the record behind entry->args; 0: none
    const char *parser = nullptr;       // the function its log lines name
    span<const key_row> rows;           // read in order, when `parse` is nullptr
    protocol_parser parse = nullptr;    // a parser written as code
    span<const custom_key> custom_keys; // what that parser reads, for tools
    // For the north tool:
    const char *signature_key = nullptr; // a key only this kind's objects carry
    span<const address_part> address;    // equal addresses mean one address
    const range_fields *range = nullptr; // Modbus: the covered range
    // The char arrays of the record that no copy row writes (a parser
    // written as code, a derived row): text_fields() adds the copy rows'.
    span<const text_field> texts;
    // The fields a parser written as code fills (the rows tell their own).
    span<const record_field> fields;

    // The row of a kind without a record.
    static constexpr protocol named(north_protocol_kind kind, const char *name, const char *title)
    {
        protocol row;
        row.kind = kind;
        row.name = name;
        row.title = title;
        return row;
    }
    // The row of a kind whose record is `Record`, which north_any_args
    // must have room for.
    template <typename Record>
    static constexpr protocol of(north_protocol_kind kind, const char *name, const char *title)
    {
        static_assert(sizeof(Record) <= sizeof(north_any_args), "a member of north_any_args");
        return with(named(kind, name, title), &protocol::record_size, sizeof(Record));
    }
    constexpr protocol walking(const char *function, span<const key_row> table) const
    {
        return with(with(*this, &protocol::parser, function), &protocol::rows, table);
    }
    constexpr protocol parsed_by(protocol_parser function, span<const custom_key> keys) const
    {
        return with(with(*this, &protocol::parse, function), &protocol::custom_keys, keys);
    }
    constexpr protocol told_by(const char *key) const
    {
        return with(*this, &protocol::signature_key, key);
    }
    constexpr protocol addressed_by(span<const address_part> parts) const
    {
        return with(*this, &protocol::address, parts);
    }
    constexpr protocol ranging_over(const range_fields *fields) const
    {
        return with(*this, &protocol::range, fields);
    }
    constexpr protocol holding_texts(span<const text_field> fields) const
    {
        return with(*this, &protocol::texts, fields);
    }
    constexpr protocol filling(span<const record_field> record) const
    {
        return with(*this, &protocol::fields, record);
    }
};

// Calls `fn(const text_field &)` for every char array of the kind's
// record, for checks that the parser keeps each one terminated: its copy
// rows' fields, then `texts`.
template <typename Fn> void for_each_text_field(const protocol &kind, Fn fn)
{
    for (const key_row &row : kind.rows)
        if (row.how == store_as::copy)
            fn(text_field{row.key, row.offset, row.size});
    for (const text_field &field : kind.texts)
        fn(field);
}

// Calls `fn(const record_field &)` for every field of the kind's record,
// in the record's reading order: the rows' (a row names its field by its
// key, a derived row by its field name; a copy row's field, or a derived
// one that `texts` holds, is a text), then `fields`. A real row (a double)
// is no field of any record.
template <typename Fn> void for_each_record_field(const protocol &kind, Fn fn)
{
    for (const key_row &row : kind.rows) {
        const char *name = row.key != nullptr ? row.key : row.field;
        if (name == nullptr || row.how == store_as::real)
            continue;
        bool text = row.how == store_as::copy;
        for (const text_field &field : kind.texts)
            text = text || field.offset == row.offset;
        fn(record_field{name, row.offset, text});
    }
    for (const record_field &field : kind.fields)
        fn(field);
}

// Every kind, in kind order.
span<const protocol> protocols();

// The row of `kind`; nullptr for a kind outside 1 to 10.
const protocol *protocol_of(north_protocol_kind kind);

// Reads the protocol's keys of `object` into the record behind entry->args
// as `kind` says. @return 0, or -1 after the error line
int parse_protocol_args(const protocol &kind, const json_t *object, mapping_table_entry *entry);

// The common keys, read by north_parse_mapping_table() for every kind.
span<const key_row> common_rows();

// The parsers written as code, and what they do beyond reading keys.
int parse_modbus_slave_args(const json_t *object, mapping_table_entry *entry);
int parse_opcua_server_args(const json_t *object, mapping_table_entry *entry);
int parse_sl651_args(const json_t *object, mapping_table_entry *entry);
int parse_bacnet_server_args(const json_t *object, mapping_table_entry *entry);

// OPC UA: splits args->nodeId by the record's idType; 0 when it held a ';'.
int prase_nodeId(int id_type, mapping_table_entry *entry);

// SL651 element identifier code of an element name, 0 (logged) if unknown.
int parse_identifi(const char *name);

// SNMP: the number after the last '.' of `oid`, -1 (logged) when none.
int get_oid_index(const char *oid);

// The names the parsers look up, each beside its lookup.
extern const name_table sl651_elements;      // SL651 element identifiers
extern const name_table bacnet_object_types; // BACnetObjectType
extern const name_table iec61850_cdc_types;  // IEC 61850-7-3 common data classes

} // namespace north::config

#endif // NORTH_SRC_CONFIG_PROTOCOLS_H

// The protocol kinds as the tool names them, and what the tool knows of
// each kind's record beyond the library: the key that tells its objects
// apart, and the point's address for finding points that share one.
#ifndef NORTH_TOOLS_PROTOCOLS_H
#define NORTH_TOOLS_PROTOCOLS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "north.h"

namespace north::tool
{

// A Modbus point's registers or bits: one function code, zero-based
// addresses first to last.
struct address_range {
    std::int32_t function;
    std::int32_t first;
    std::int32_t last;
};

struct protocol {
    north_protocol_kind kind;
    const char *name;          // as the examples are named: examples/<name>.json
    const char *title;         // for people
    std::size_t record_size;   // of the record behind entry->args; 0 for kind 8
    const char *signature_key; // a key only this kind's objects carry
    // The point's address in a form where equal texts mean one address, or
    // "" when the kind has none to compare; nullptr for kinds without.
    std::string (*address)(const void *record);
    // Modbus: the range the point covers; false when it has none.
    bool (*range)(const void *record, address_range *out);
};

// What a Modbus function code reads: "holding registers" for 3.
const char *modbus_area(std::int32_t function);

// Every kind, in kind order.
struct protocol_list {
    const protocol *items;
    std::size_t count;
    const protocol *begin() const { return items; }
    const protocol *end() const { return items + count; }
};
protocol_list protocols();

// The kind named by `text`: its name or its number. nullptr if none.
const protocol *find_protocol(std::string_view text);

// "modbus_slave (1), iec_server (2), ...", for error messages and help.
std::string protocol_names();

// The kind whose signature key the first object carrying any of them
// carries; nullptr when no object carries one.
const protocol *guess_protocol(const json_t *table);

} // namespace north::tool

#endif // NORTH_TOOLS_PROTOCOLS_H

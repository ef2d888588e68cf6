// The protocol kinds as the tool uses them: the library's protocol table
// (config/protocols.h) read for names, and its address columns turned into
// the texts and ranges `north check` compares.
#ifndef NORTH_TOOLS_PROTOCOLS_H
#define NORTH_TOOLS_PROTOCOLS_H

#include <cstdint>
#include <string>
#include <string_view>

#include "north_internal.h"
#include "north.h"

namespace north::tool
{

using config::protocol;

// A Modbus point's registers or bits: one function code, zero-based
// addresses first to last.
struct address_range {
    std::int32_t function;
    std::int32_t first;
    std::int32_t last;
};

// What a Modbus function code reads: "holding registers" for 3.
const char *modbus_area(std::int32_t function);

// The point's address in a form where equal texts mean one address; ""
// for a kind without address columns.
std::string address_of(const protocol &kind, const void *record);

// The range a point of a kind with a range column covers; false for the
// other kinds.
bool range_of(const protocol &kind, const void *record, address_range *out);

// The kind named by `text`: its name or its number. nullptr if none.
const protocol *find_protocol(std::string_view text);

// "modbus_slave (1), iec_server (2), ...", for error messages and help.
std::string protocol_names();

// The kind whose signature key the first object carrying any of them
// carries; nullptr when no object carries one.
const protocol *guess_protocol(const json_t *table);

} // namespace north::tool

#endif // NORTH_TOOLS_PROTOCOLS_H

// What `north check` says of a parsed point's numbers: those the parser
// wrapped or cut on the way in, and those outside the range that the
// point's protocol can carry.
#ifndef NORTH_TOOLS_NUMBERS_H
#define NORTH_TOOLS_NUMBERS_H

#include <string>
#include <vector>

#include "protocols.h"

namespace north::tool
{

// One warning text per such number of `object`, parsed by `kind` into
// `entry` and `record` (nullptr for a kind without one). The number keys
// are those the protocol table names and the parse read.
std::vector<std::string> number_warnings(const protocol &kind, const json_t *object,
                                         const mapping_table_entry &entry, const void *record);

} // namespace north::tool

#endif // NORTH_TOOLS_NUMBERS_H

// What the north tool reaches of the library beyond north.h, and nothing
// more: the protocol table (each kind's keys, record and address columns,
// which `north schema` and `north check` read), the data-type table, the
// {name, code} tables and the jansson owner. The tool's include path is
// this directory, not src/, so that a new use of the library's inside is
// a line here that a reviewer sees. The headers are included by their
// place in src/ and include theirs relative to themselves.
#ifndef NORTH_SRC_TOOL_NORTH_INTERNAL_H
#define NORTH_SRC_TOOL_NORTH_INTERNAL_H

#include "../config/protocols.h"
#include "../data_type.h"
#include "../json_ptr.h"
#include "../table.h"

#endif /* NORTH_SRC_TOOL_NORTH_INTERNAL_H */

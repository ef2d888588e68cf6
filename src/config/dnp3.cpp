// Kind 7, DNP3: address type and address, stored as configured.
#define NORTH_LOG_SOURCE "config"

#include <cstddef>

#include "describe.h"
#include "keys.h"
#include "parsers.h"

namespace north::config
{

constexpr key_row dnp3_rows[] = {
    number_row("addrType", offsetof(dnp3_args, addrType), "    addrType %d"),
    number_row("addr", offsetof(dnp3_args, addr), nullptr),
};
static_assert(echo_formats_fit(dnp3_rows));

int parse_dnp3_args(const json_t *object, mapping_table_entry *entry)
{
    return read_rows(key_reader(object, __func__), entry->args, dnp3_rows);
}

} // namespace north::config

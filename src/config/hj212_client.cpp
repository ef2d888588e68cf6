// Kind 5, HJ212 client: two texts the service puts into its messages.
#define NORTH_LOG_SOURCE "config"

#include <cstddef>

#include "describe.h"
#include "keys.h"
#include "parsers.h"

namespace north::config
{

// This parser's error lines name the bare key, with no prefix.
constexpr key_row hj212_rows[] = {
    copy_row("encode", offsetof(hj212_client_args, encode), sizeof(hj212_client_args::encode),
             "    encode:%s")
        .with_prefix(""),
    copy_row("block", offsetof(hj212_client_args, block), sizeof(hj212_client_args::block),
             "    block:%s")
        .with_prefix(""),
};
static_assert(echo_formats_fit(hj212_rows));

int parse_hj212_client_args(const json_t *object, mapping_table_entry *entry)
{
    return read_rows(key_reader(object, __func__), entry->args, hj212_rows);
}

} // namespace north::config

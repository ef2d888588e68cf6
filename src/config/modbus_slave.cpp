// Kind 1, Modbus slave: "startMapAddr" and "endMapAddr" are an address type
// byte followed by a one-based address number, e.g. "400001".
#define NORTH_LOG_SOURCE "config"

#include "common.h"
#include "config/keys.h"
#include "config/protocols.h"
#include "log.h"

namespace north::config
{

namespace
{

// Zero-based address of an address text: the number after its first byte,
// less one. An empty text has an empty remainder.
std::int32_t zero_based_address(const char *text)
{
    const char *remainder = text[0] != '\0' ? text + 1 : text;
    const std::int32_t number = decimal_int(remainder);
    return number == INT32_MIN ? INT32_MIN : number - 1;
}

} // namespace

int parse_modbus_slave_args(const json_t *object, mapping_table_entry *entry)
{
    auto *args = static_cast<modbus_slave_args *>(entry->args);
    const key_reader reader(object, __func__);

    const char *start = reader.text("startMapAddr");
    if (start == nullptr)
        return -1;
    strlcpy(args->startMapAddrText, start, sizeof args->startMapAddrText);
    const auto type = static_cast<unsigned char>(args->startMapAddrText[0]);
    args->function = get_mb_funcode_by_addr_type(type);
    if (args->function == -1) {
        NORTH_ERROR("Unrecognized the function(%c)", type);
        return -1;
    }
    args->startMapAddr = zero_based_address(args->startMapAddrText);
    NORTH_DEBUG("    function %d", args->function);
    NORTH_DEBUG("    startMapAddr %d", args->startMapAddr);

    // The end address's type byte is skipped unexamined: only the start
    // address decides the function.
    const char *end = reader.text("endMapAddr");
    if (end == nullptr)
        return -1;
    args->endMapAddr = zero_based_address(end);
    NORTH_DEBUG("    endMapAddr %d", args->endMapAddr);
    return 0;
}

} // namespace north::config

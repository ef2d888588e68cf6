// Host stand-in of the gateway's common library: name parsers, the Modbus
// address convention, the dead-zone comparison, uptime and strlcpy. The
// tables and rules are documented in ../common.h.

#include "common.h"

#include <cmath>
#include <cstring>
#include <ctime>

#include "table.h"

namespace
{

using north::name_code;

constexpr name_code data_type_names[] = {
    {"BIT", 1},    {"BYTE", 2},  {"SINT", 3},    {"WORD", 4},   {"INT", 5},
    {"DWORD", 6},  {"DINT", 7},  {"FLOAT", 8},   {"STRING", 9}, {"BCD", 10},
    {"ULONG", 11}, {"LONG", 12}, {"DOUBLE", 13}, {"BCD32", 14},
};

constexpr name_code send_type_names[] = {
    {"periodic", 1},
    {"deadZone", 2},
    {"onChange", 3},
};

constexpr name_code permission_names[] = {
    {"ro", 1},
    {"wo", 2},
    {"rw", 3},
};

// Code 0 for NULL and for names the table does not hold.
int lookup(north::name_table table, const char *name)
{
    const name_code *row = north::find_name(table, name);
    return row != nullptr ? row->code : 0;
}

} // namespace

extern "C" {

int prase_dataType(const char *name)
{
    return lookup(data_type_names, name);
}
int prase_sendType(const char *name)
{
    return lookup(send_type_names, name);
}
int prase_permission(const char *name)
{
    return lookup(permission_names, name);
}

int get_mb_funcode_by_addr_type(int addr_type)
{
    switch (addr_type) {
    case '0': return 1;
    case '1': return 2;
    case '3': return 4;
    case '4': return 3;
    default: return -1;
    }
}

int compare_dead_zone(double old_value, double new_value, double percent)
{
    const bool old_nan = std::isnan(old_value);
    const bool new_nan = std::isnan(new_value);
    if (old_nan || new_nan)
        return old_nan != new_nan;
    if (std::isinf(old_value) || std::isinf(new_value))
        return old_value != new_value;
    // No band: a negative, zero or NaN percent, and an old value of 0, whose
    // band is 0 whatever the percent (0 * inf would make it NaN).
    if (!(percent > 0.0) || old_value == 0.0)
        return new_value != old_value;
    // Scale the percent first: |old| * percent overflows to inf for large
    // old values long before the band itself does.
    const double band = std::fabs(old_value) * (percent / 100.0);
    return std::fabs(new_value - old_value) > band;
}

long get_system_uptime(void)
{
    struct timespec now;
    if (clock_gettime(CLOCK_BOOTTIME, &now) != 0)
        return 0;
    return static_cast<long>(now.tv_sec);
}

// The shared category, set up as libcommon sets it up on the gateway.
zlog_category_t *ilogger = zlog_get_category("ilogger");

size_t strlcpy(char *dst, const char *src, size_t size)
{
    const size_t len = std::strlen(src);
    if (size > 0) {
        const size_t n = len < size - 1 ? len : size - 1;
        std::memcpy(dst, src, n);
        dst[n] = '\0';
    }
    return len;
}

} // extern "C"

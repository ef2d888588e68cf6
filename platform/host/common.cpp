// Host stand-in of the gateway's common library: name parsers, the Modbus
// address convention, the dead-zone comparison, uptime and strlcpy. The
// tables and rules are documented in ../common.h.

#include "common.h"

#include <cmath>
#include <cstring>
#include <ctime>
#include <string_view>

#include "north.h"

namespace
{

// One name a parser takes, and its code.
struct name_code {
    std::string_view name;
    int code;
};

// The data types by the names of north.h's list, "BIT" to "BCD32".
#define NORTH_NAME_ROW(name) {#name, NORTH_TYPE_##name},
constexpr name_code data_type_names[] = {NORTH_DATA_TYPES(NORTH_NAME_ROW)};
#undef NORTH_NAME_ROW
static_assert(sizeof data_type_names / sizeof data_type_names[0] == NORTH_DATA_TYPE_COUNT,
              "a name per data type code");

constexpr name_code send_type_names[] = {
    {"periodic", NORTH_UPLOAD_PERIODIC},
    {"deadZone", NORTH_UPLOAD_DEAD_ZONE},
    {"onChange", NORTH_UPLOAD_ON_CHANGE},
};

constexpr name_code permission_names[] = {
    {"ro", NORTH_ACCESS_RO},
    {"wo", NORTH_ACCESS_WO},
    {"rw", NORTH_ACCESS_RW},
};

// The code of `name`, compared exactly and with case; 0 for NULL and for
// names the table does not hold.
template <std::size_t N> int lookup(const name_code (&table)[N], const char *name)
{
    if (name == nullptr)
        return 0;
    const std::string_view wanted(name);
    for (const name_code &row : table)
        if (row.name == wanted)
            return row.code;
    return 0;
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

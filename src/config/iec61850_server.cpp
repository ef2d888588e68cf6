// Kind 9, IEC 61850 server: the common data class of a name and the
// data-object reference of a data-attribute reference, exported for the
// services as well. The keys are in protocols.cpp.
#include <cstddef>
#include <cstring>

#include "config/protocols.h"

namespace north::config
{

namespace
{

// Common data classes of IEC 61850-7-3 that a gateway point maps to.
constexpr name_code cdc_types[] = {
    {"SPS", 1}, // single point status
    {"DPS", 2}, // double point status
    {"INS", 3}, // integer status
    {"MV", 4},  // measured value
    {"SPC", 5}, // controllable single point
    {"DPC", 6}, // controllable double point
    {"INC", 7}, // controllable integer status
    {"APC", 8}, // controllable analogue process value
};

} // namespace

constexpr name_table iec61850_cdc_types = cdc_types;

} // namespace north::config

extern "C" NORTH_EXPORT int prase_cdcType(const char *name)
{
    const north::name_code *row = north::find_name(north::config::iec61850_cdc_types, name);
    return row != nullptr ? row->code : 0;
}

extern "C" NORTH_EXPORT void get_doRef_by_addr(const char *daRef, char *doRef)
{
    // LD0/MMXU1.TotW.mag.f -> LD0/MMXU1.TotW: the logical node and the data
    // object, without the attribute path.
    const char *first = std::strchr(daRef, '.');
    const char *second = first != nullptr ? std::strchr(first + 1, '.') : nullptr;
    const std::size_t length =
        second != nullptr ? static_cast<std::size_t>(second - daRef) : std::strlen(daRef);
    std::memmove(doRef, daRef, length);
    doRef[length] = '\0';
}

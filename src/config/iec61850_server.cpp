// Kind 9, IEC 61850 server: common data class, data-attribute reference and
// the data-object reference derived from it, data set, bit range.
#define NORTH_LOG_SOURCE "config"

#include <cstddef>
#include <cstring>

#include "../log.h"
#include "describe.h"
#include "keys.h"
#include "parsers.h"

namespace north::config
{

// Common data classes of IEC 61850-7-3 that a gateway point maps to.
const object_type_name iec61850_cdc_types[8] = {
    {"SPS", 1}, // single point status
    {"DPS", 2}, // double point status
    {"INS", 3}, // integer status
    {"MV", 4},  // measured value
    {"SPC", 5}, // controllable single point
    {"DPC", 6}, // controllable double point
    {"INC", 7}, // controllable integer status
    {"APC", 8}, // controllable analogue process value
};

namespace
{

constexpr std::int32_t transform_bit_range = 3;

const iec61850_server_args &args_of(const void *record)
{
    return *static_cast<const iec61850_server_args *>(record);
}

bool in_data_set(const void *record)
{
    return args_of(record).addDataSet != 0;
}

bool bit_range(const void *record)
{
    return args_of(record).transformType == transform_bit_range;
}

void derive_do_ref(void *record)
{
    auto *args = static_cast<iec61850_server_args *>(record);
    get_doRef_by_addr(args->daRef, args->doRef);
}

} // namespace

constexpr key_row iec61850_rows[] = {
    code_row("cdcType", offsetof(iec61850_server_args, cdcType), prase_cdcType, "    cdcType %d",
             false),
    copy_row("daRef", offsetof(iec61850_server_args, daRef), sizeof(iec61850_server_args::daRef),
             "  daRef %s"),
    derived_row(offsetof(iec61850_server_args, doRef), derive_do_ref, "    doRef %s"),
    number_row("addDataSet", offsetof(iec61850_server_args, addDataSet), "    addDataSet %d"),
    copy_row("dataSetName", offsetof(iec61850_server_args, dataSetName),
             sizeof(iec61850_server_args::dataSetName), "  dataSetName:%s")
        .only_when(in_data_set),
    number_row("transformType", offsetof(iec61850_server_args, transformType),
               "    transformType %d"),
    number_row("startBit", offsetof(iec61850_server_args, startBit), "    startBit %d")
        .only_when(bit_range),
    number_row("endBit", offsetof(iec61850_server_args, endBit), "    endBit %d")
        .only_when(bit_range),
};
static_assert(echo_formats_fit(iec61850_rows));

int parse_iec61850_server_args(const json_t *object, mapping_table_entry *entry)
{
    return read_rows(key_reader(object, __func__), entry->args, iec61850_rows);
}

} // namespace north::config

extern "C" NORTH_EXPORT int prase_cdcType(const char *name)
{
    if (name == nullptr)
        return 0;
    for (const auto &row : north::config::iec61850_cdc_types)
        if (std::strcmp(row.name, name) == 0)
            return row.code;
    return 0;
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

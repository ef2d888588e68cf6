// get_old_mapping_table_value() and check_mapping_table_value_update(): one
// cell read out in its uniform form, or compared with a candidate, by the
// row of the entry's northDataType.
#define NORTH_LOG_SOURCE "north"

#include <cstring>

#include "common.h"
#include "data_type.h"
#include "log.h"
#include "north.h"

namespace north
{

namespace
{

const mapping_table_value &cell_of(const mapping_table_entry &entry, int which)
{
    return entry.value[which != 0 ? 1 : 0];
}

// A text cell that no refresh has given a buffer yet (never refreshed, or
// its allocation failed) reads as an empty text instead of through NULL.
const char *text_of(const mapping_table_value &cell)
{
    return cell.text != nullptr ? cell.text : "";
}

} // namespace

} // namespace north

extern "C" NORTH_EXPORT void get_old_mapping_table_value(const mapping_table_entry *entry,
                                                         int which, int64_t *int_out,
                                                         double *real_out, char *text_out)
{
    using namespace north;
    const data_type_row &row = data_type_of(entry->northDataType);
    const mapping_table_value &cell = cell_of(*entry, which);
    if (row.number != nullptr) {
        row.number->read_out(cell, int_out, real_out);
    } else if (row.form == cell_form::text) {
        // text_out has room for valueLen + 1 bytes, whatever the cell holds.
        if (text_out != nullptr)
            strlcpy(text_out, text_of(cell), std::size_t(entry->valueLen) + 1);
    } else {
        NORTH_ERROR("This type of data could not be found");
    }
}

extern "C" NORTH_EXPORT int check_mapping_table_value_update(const mapping_table_entry *entry,
                                                             int which, const int64_t *int_value,
                                                             const double *real_value,
                                                             const char *text_value)
{
    using namespace north;
    const data_type_row &row = data_type_of(entry->northDataType);
    const mapping_table_value &cell = cell_of(*entry, which);
    if (row.number != nullptr)
        return row.number->differs(cell, int_value, real_value) ? 1 : 0;
    if (row.form == cell_form::text) {
        if (text_value == nullptr)
            return 0;
        return std::strncmp(text_of(cell), text_value, entry->valueLen) != 0 ? 1 : 0;
    }
    NORTH_ERROR("This type of data could not be found");
    return 0;
}

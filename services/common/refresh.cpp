// The refresh of a point as both services run it: the library's refresh,
// texts that grow, a backoff for points the store cannot give, the
// numbers of BCD texts before their cells wrap them, and the upload rule.
#include "point_table.h"

#include <cstdlib>
#include <ctime>

#include "data_types.h"
#include "store_check.h"
#include "write_hook.h"

namespace north::service
{

namespace
{

// The refresh converts a BCD text with atoll and keeps its low 16 bits
// (BCD32: 32): 70000 is stored as 4464, a valid BCD value. Whether the
// number fitted is seen in the text only, so the store's texts are read
// once more. Cell 0 always takes text 0; cell 1 takes text 1 unless the
// dead zone held the old value, which is told by the cell not holding
// text 1's low bits (a held value that equals them is one and the same).
void note_bcd_range(table_point &point, const data_type &type)
{
    point_record record;
    service_read_record(&point.entry, record);
    if (!record.present)
        return;
    const std::uint64_t mask = type.bits >= 64 ? ~std::uint64_t{0}
                                               : (std::uint64_t{1} << type.bits) - 1;
    const std::string *texts[2] = {&record.text0, &record.text1};
    for (int k = 0; k < 2; ++k) {
        const long long number = std::atoll(texts[k]->c_str());
        const std::uint64_t cell = type.bits == 16 ? point.entry.value[k].u16
                                                   : point.entry.value[k].u32;
        if (k == 1 && cell != (static_cast<std::uint64_t>(number) & mask))
            continue;
        point.state.beyond_cell[k] = number < 0 || static_cast<std::uint64_t>(number) > mask;
    }
}

} // namespace

std::int64_t monotonic_ms()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return std::int64_t{t.tv_sec} * 1000 + t.tv_nsec / 1000000;
}

std::int64_t monotonic_us()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return std::int64_t{t.tv_sec} * 1000000 + t.tv_nsec / 1000;
}

int refresh_point(table_point &point, std::int64_t now_ms, bool force)
{
    refresh_state &state = point.state;
    if (state.failures > 0 && !force) {
        if (now_ms < 0)
            now_ms = monotonic_ms();
        if (now_ms < state.retry_ms)
            return 1;
    }
    mapping_table_entry &entry = point.entry;
    // A failing store is told once (store_check.h), not by the library's
    // line for each point: the points wait for it without backing off.
    if (store_failing()) {
        if (now_ms < 0)
            now_ms = monotonic_ms();
        if (!store_answers(entry, now_ms))
            return -1;
    }
    const int rc = entry.northDataType == NORTH_TYPE_STRING
                       ? refresh_text_point(entry, point.text)
                       : update_mapping_table_value(&entry);
    if (rc != 0) {
        if (now_ms < 0)
            now_ms = monotonic_ms();
        note_failed_read(entry, now_ms);
        const int doublings = state.failures < 6 ? state.failures : 6; // 64 s > the last
        std::int64_t wait = first_backoff_ms << doublings;
        if (wait > last_backoff_ms)
            wait = last_backoff_ms;
        ++state.failures;
        state.retry_ms = now_ms + wait;
        return -1;
    }
    state.failures = 0;
    state.published = true;
    const data_type *type = data_type_of(entry.northDataType);
    if (type != nullptr && type->kind == type_kind::bcd)
        note_bcd_range(point, *type);
    return 0;
}

int refresh_and_report(table_point &point, bool &refreshed, bool &report, std::int64_t now_ms,
                       bool force)
{
    const mapping_table_entry &entry = point.entry;
    const int upload = entry.measureUploadType;
    const bool watched =
        refreshed && (upload == NORTH_UPLOAD_DEAD_ZONE || upload == NORTH_UPLOAD_ON_CHANGE);
    const int cell = upload == NORTH_UPLOAD_DEAD_ZONE ? 1 : 0;
    point_value before;
    if (watched)
        before = read_point(entry, cell);
    report = false;
    const int rc = refresh_point(point, now_ms, force);
    if (rc != 0)
        return rc;
    report = !refreshed || !watched ||
             check_mapping_table_value_update(&entry, cell, &before.integer, &before.real,
                                              before.text.c_str()) != 0;
    refreshed = true;
    return 0;
}

bool bcd_out_of_range(const table_point &point, int cell)
{
    const data_type *type = data_type_of(point.entry.northDataType);
    if (type == nullptr || type->kind != type_kind::bcd)
        return false;
    return point.state.beyond_cell[cell != 0] || read_point(point.entry, cell).integer > type->max;
}

std::size_t refresh_all(point_table &table)
{
    std::size_t done = 0;
    const std::int64_t now = monotonic_ms();
    for (auto &point : table.points)
        done += refresh_point(*point, now) == 0;
    return done;
}

} // namespace north::service

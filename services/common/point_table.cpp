// A service's mapping table: loaded, parsed point by point, refreshed.
#include "point_table.h"

#include <cstdlib>
#include <string>
#include <unordered_map>
#include <utility>

#include <malloc.h>

#include "json_arena.h"
#include "service_log.h"

namespace north::service
{

namespace
{

// One heap for every thread of a service: a table loaded on a thread of
// its own would otherwise leave its freed memory in that thread's arena,
// where the trims below reach less of it (10 reloads of 10k points kept
// 2 MB more). The threads allocate little besides tables.
[[maybe_unused]] const int one_arena = mallopt(M_ARENA_MAX, 1);

// A JSON file's whole text; jansson's error record names line and column.
json_t *load_json(const char *path)
{
    json_error_t error;
    json_t *root = json_load_file(path, 0, &error);
    if (root == nullptr)
        SERVICE_LOG(ZLOG_LEVEL_ERROR, "cannot read mapping table %s: %s (line %d, column %d)", path,
                    error.text, error.line, error.column);
    return root;
}

} // namespace

table_point::~table_point()
{
    // The refresh gave a text point two malloc'ed buffers (north.h, 3).
    if (entry.northDataType == NORTH_TYPE_STRING)
        for (auto &cell : entry.value)
            std::free(cell.text);
}

std::string table_point::describe() const
{
    return std::string(entry.ctrlName) + "." + entry.measureName + " (object " +
           std::to_string(object) + ")";
}

std::unique_ptr<point_table> parse_table(const json_t *array, const char *name,
                                         north_protocol_kind kind, std::size_t record_size,
                                         const parse_hooks &hooks)
{
    if (!json_is_array(array)) {
        SERVICE_LOG(ZLOG_LEVEL_ERROR, "mapping table %s: not a JSON array of points", name);
        return nullptr;
    }
    auto table = std::make_unique<point_table>();
    const std::size_t count = json_array_size(array);
    // One block for all records, apart from the entries: dropped whole
    // once the service has placed the points (drop_records()), it leaves
    // no holes between the entries that malloc could not give back. A
    // large block is mapped fresh, so calloc() need not clear it.
    if (record_size > 0 && count > 0) {
        table->records.reset(static_cast<unsigned char *>(std::calloc(count, record_size)));
        if (table->records == nullptr) {
            SERVICE_LOG(ZLOG_LEVEL_ERROR, "mapping table %s: no memory for %zu points", name,
                        count);
            return nullptr;
        }
    }
    north_link *tail = &table->head;
    for (std::size_t k = 0; k < count; ++k) {
        auto point = std::make_unique<table_point>();
        point->object = k;
        if (record_size > 0)
            point->entry.args = table->records.get() + k * record_size;
        const json_t *object = json_array_get(array, k);
        if (hooks.prepare && point->entry.args != nullptr)
            hooks.prepare(object, point->entry.args);
        if (north_parse_mapping_table(kind, object, &point->entry) != 0) {
            if (hooks.refused)
                hooks.refused(k, point->entry);
            SERVICE_LOG(ZLOG_LEVEL_ERROR, "mapping table %s: object %zu left out (see above)", name,
                        k);
            continue;
        }
        // Each link holds the address of the next entry's link (north.h).
        tail->next = &point->entry.next;
        tail = &point->entry.next;
        table->points.push_back(std::move(point));
    }
    return table;
}

point_table::~point_table()
{
    points.clear();
    records.reset();
    malloc_trim(0);
}

void point_table::drop_records()
{
    for (auto &point : points)
        if (point->record == nullptr)
            point->entry.args = nullptr;
    records.reset();
    malloc_trim(0);
}

namespace
{

// Whether the cells of `old` mean to `fresh` what they meant before: the
// same cell form, the same dead zone, the same upload rule, and for a
// STRING the same capacity (a text cut to 10 bytes is no text of 20).
bool stays(const table_point &fresh, const table_point &old)
{
    const mapping_table_entry &f = fresh.entry, &o = old.entry;
    return f.dataType == o.dataType && f.northDataType == o.northDataType &&
           f.measureUploadType == o.measureUploadType && f.enableBit == o.enableBit &&
           f.deadZonePercent == o.deadZonePercent && fresh.text.capacity == old.text.capacity;
}

} // namespace

std::vector<carried_point> carry_over(point_table &fresh, point_table &old)
{
    // ctrlName NUL measureName: no name holds a NUL, so no two keys meet.
    auto key = [](const mapping_table_entry &e) {
        std::string k = e.ctrlName;
        k += '\0';
        k += e.measureName;
        return k;
    };
    struct occurrences {
        std::vector<std::size_t> at; // indices in old, in order
        std::size_t taken = 0;
    };
    std::unordered_map<std::string, occurrences> by_key;
    by_key.reserve(old.points.size());
    for (std::size_t k = 0; k < old.points.size(); ++k)
        by_key[key(old.points[k]->entry)].at.push_back(k);

    std::vector<carried_point> carried;
    for (std::size_t k = 0; k < fresh.points.size(); ++k) {
        table_point &f = *fresh.points[k];
        const auto found = by_key.find(key(f.entry));
        if (found == by_key.end() || found->second.taken == found->second.at.size())
            continue;
        // The n-th of a key is the n-th's, whether it stays or not.
        const std::size_t j = found->second.at[found->second.taken++];
        table_point &o = *old.points[j];
        // A point the old table never had a value for keeps nothing: the
        // fresh one's own refresh is all there is.
        if (!stays(f, o) || !o.state.published)
            continue;
        std::swap(f.entry.value[0], o.entry.value[0]);
        std::swap(f.entry.value[1], o.entry.value[1]);
        std::swap(f.entry.valueLen, o.entry.valueLen);
        std::swap(f.entry.storeFlag, o.entry.storeFlag);
        std::swap(f.entry.storeWord, o.entry.storeWord);
        std::swap(f.text, o.text);
        std::swap(f.state, o.state);
        carried.push_back({k, j});
    }
    return carried;
}

std::unique_ptr<point_table> load_table(const char *path, north_protocol_kind kind,
                                        std::size_t record_size)
{
    // The JSON lives in an arena that is dropped whole on return, after
    // the parse: no json_decref of 100k values, and nothing of them left
    // in the heap.
    json_arena arena;
    const json_t *root = load_json(path);
    if (root == nullptr)
        return nullptr;
    return parse_table(root, path, kind, record_size);
}

} // namespace north::service

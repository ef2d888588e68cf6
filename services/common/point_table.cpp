// A service's mapping table: loaded, parsed point by point, refreshed.
#include "point_table.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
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

// A JSON file's whole text. The file is opened here, not by jansson, so
// that one that cannot be opened is told by its errno text, where
// jansson's record has no line and column to give (-1, -1).
json_t *load_json(const char *path)
{
    std::FILE *file = std::fopen(path, "rb");
    if (file == nullptr) {
        SERVICE_LOG(ZLOG_LEVEL_ERROR, "cannot read mapping table %s: %s", path,
                    std::strerror(errno));
        return nullptr;
    }
    json_error_t error;
    json_t *root = json_loadf(file, 0, &error);
    std::fclose(file);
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

// The keys of a table's points (ctrlName and measureName) in an open
// hash table of its own: no allocation per point, as the carry runs on a
// service's loop at the swap (100k points would hold it for 100 ms with a
// std::string and a node each). A slot holds a key's first point, for the
// comparison, and the next one not yet taken (the n-th of a repeated key
// goes to the n-th); `later` links each point to the next of its key.
class key_index
{
  public:
    static constexpr std::size_t none = static_cast<std::size_t>(-1);

    explicit key_index(const point_table &t) : table_(t), later_(t.points.size(), none)
    {
        std::size_t size = 16;
        while (size < 2 * t.points.size())
            size *= 2;
        slots_.assign(size, {none, none});
        // From the last point: each becomes its key's next, before the later ones.
        for (std::size_t k = t.points.size(); k-- > 0;) {
            slot &s = find(t.points[k]->entry);
            later_[k] = s.next;
            s = {k, k};
        }
    }

    /** The next point of `e`'s key not taken yet, or none. */
    std::size_t take(const mapping_table_entry &e)
    {
        slot &s = find(e);
        const std::size_t k = s.next;
        if (k != none)
            s.next = later_[k];
        return k;
    }

  private:
    struct slot {
        std::size_t first, next;
    };

    static std::size_t hash(const mapping_table_entry &e)
    {
        const std::size_t c = std::hash<std::string_view>{}(e.ctrlName);
        return c ^ (std::hash<std::string_view>{}(e.measureName) + 0x9e3779b97f4a7c15u + (c << 6) +
                    (c >> 2));
    }

    // The slot of `e`'s key, or the empty one where it would go.
    slot &find(const mapping_table_entry &e)
    {
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t at = hash(e) & mask;; at = (at + 1) & mask) {
            slot &s = slots_[at];
            if (s.first == none)
                return s;
            const mapping_table_entry &o = table_.points[s.first]->entry;
            if (std::strcmp(o.ctrlName, e.ctrlName) == 0 &&
                std::strcmp(o.measureName, e.measureName) == 0)
                return s;
        }
    }

    const point_table &table_;
    std::vector<std::size_t> later_;
    std::vector<slot> slots_;
};

} // namespace

std::vector<carried_point> carry_over(point_table &fresh, point_table &old)
{
    key_index keys(old);
    std::vector<carried_point> carried;
    for (std::size_t k = 0; k < fresh.points.size(); ++k) {
        table_point &f = *fresh.points[k];
        // The n-th of a key is the n-th's, whether it stays or not.
        const std::size_t j = keys.take(f.entry);
        if (j == key_index::none)
            continue;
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

// A service's mapping table: loaded, parsed point by point, refreshed.
#include "point_table.h"

#include <cstdlib>

#include "service_log.h"

namespace north::service
{

namespace
{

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

struct json_owner {
    json_t *value;
    ~json_owner() { json_decref(value); }
};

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
                                         north_protocol_kind kind, std::size_t record_size)
{
    if (!json_is_array(array)) {
        SERVICE_LOG(ZLOG_LEVEL_ERROR, "mapping table %s: not a JSON array of points", name);
        return nullptr;
    }
    auto table = std::make_unique<point_table>();
    north_link *tail = &table->head;
    for (std::size_t k = 0; k < json_array_size(array); ++k) {
        auto point = std::make_unique<table_point>();
        point->object = k;
        if (record_size > 0) {
            point->record.reset(new unsigned char[record_size]());
            point->entry.args = point->record.get();
        }
        if (north_parse_mapping_table(kind, json_array_get(array, k), &point->entry) != 0) {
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

std::unique_ptr<point_table> load_table(const char *path, north_protocol_kind kind,
                                        std::size_t record_size)
{
    json_owner root{load_json(path)};
    if (root.value == nullptr)
        return nullptr;
    return parse_table(root.value, path, kind, record_size);
}

} // namespace north::service

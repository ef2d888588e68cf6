// Every bundled example mapping table parses for its protocol kind.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "config/protocols.h"
#include "json_fixture.h"
#include "log_capture.h"
#include "north.h"

namespace
{

// One example per row of the protocol table: examples/<name>.json.
TEST(examples, every_table_parses)
{
    for (const auto &row : north::config::protocols()) {
        const struct {
            std::string file;
            north_protocol_kind kind;
        } e{std::string(row.name) + ".json", row.kind};
        const std::string path = std::string(NORTH_SOURCE_DIR) + "/examples/" + e.file;
        json_error_t error;
        const json_ptr table(json_load_file(path.c_str(), 0, &error));
        ASSERT_TRUE(table) << e.file << ": " << error.text;
        ASSERT_TRUE(json_is_array(table.get())) << e.file;
        EXPECT_GE(json_array_size(table.get()), 3u) << e.file;

        log_capture capture(ZLOG_LEVEL_ERROR);
        size_t index;
        json_t *object;
        json_array_foreach(table.get(), index, object)
        {
            mapping_table_entry entry;
            north_any_args record;
            std::memset(&entry, 0, sizeof entry);
            std::memset(&record, 0, sizeof record);
            entry.args = &record;
            EXPECT_EQ(north_parse_mapping_table(e.kind, object, &entry), 0)
                << e.file << " object " << index;
            // Every name is one the host platform knows.
            EXPECT_NE(entry.dataType, 0) << e.file << " object " << index;
            EXPECT_NE(entry.northDataType, 0) << e.file << " object " << index;
            EXPECT_NE(entry.measureUploadType, 0) << e.file << " object " << index;
            EXPECT_NE(entry.readWrite, 0) << e.file << " object " << index;
        }
        // Nothing was logged at error level: an SNMP oid without '.' parses
        // but is still a bad example.
        EXPECT_EQ(capture.errors(), std::vector<std::string>{}) << e.file;
    }
}

} // namespace

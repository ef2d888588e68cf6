// For the tests of a request of several writes: the write hook made to
// fail at a chosen call, and a point's store record as text.
#ifndef NORTH_TESTS_WRITE_FIXTURE_H
#define NORTH_TESTS_WRITE_FIXTURE_H

#include <cstdlib>
#include <string>

#include "north_service.h"
#include "shared_hash_file.h"

namespace write_fixture
{

// The write hook, failing at its `fail_at`th call (0: never); write_calls
// counts its calls.
inline int write_calls = 0;
inline int fail_at = 0;
inline int failing_write(const mapping_table_entry *entry, const char *text)
{
    return ++write_calls == fail_at ? -1 : north::service::service_write_point(entry, text);
}

// The write path with failing_write, its count reset, failing at call
// `at` (0: never).
inline north::service::write_path failing_path(int at)
{
    write_calls = 0;
    fail_at = at;
    north::service::write_path path;
    path.write = failing_write;
    return path;
}

// The undo, failing at its `restore_fail_at`th call (0: never).
inline int restore_calls = 0;
inline int restore_fail_at = 0;
inline int failing_restore(const mapping_table_entry *entry,
                           const north::service::point_record &record)
{
    return ++restore_calls == restore_fail_at
               ? -1
               : north::service::service_restore_record(entry, record);
}

// failing_path(at) whose undo also fails, at its call `restore_at`.
inline north::service::write_path failing_undo_path(int at, int restore_at)
{
    north::service::write_path path = failing_path(at);
    restore_calls = 0;
    restore_fail_at = restore_at;
    path.restore = failing_restore;
    return path;
}

// Both texts of a point's store record, "text0|text1", or "(none)".
inline std::string stored(const char *key)
{
    store_value_header header{};
    char *texts[2] = {nullptr, nullptr};
    if (shf_get_key_value(key, &header, texts) != 0)
        return "(none)";
    std::string out = std::string(texts[0]) + "|" + texts[1];
    std::free(texts[0]);
    std::free(texts[1]);
    return out;
}

} // namespace write_fixture

#endif

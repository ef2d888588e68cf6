// The write hook and its undo, through the platform's store calls.
#include "write_hook.h"

#include <cstdlib>

#include "service_log.h"
#include "shared_hash_file.h"

namespace north::service
{

namespace
{

// Publishes, reads back and restores a point's store record, and builds all-or-nothing requests
// from those three calls. write_one() saves the old record in a step and then writes; undo_steps()
// walks the steps backwards and restores them; write_all() joins the two. The steps go through the
// function pointers of a write_path, so the request logic does not depend on the store calls.
std::string store_key(const mapping_table_entry &entry)
{
    char key[NORTH_STORE_KEY_SIZE];
    return std::string(key, north_store_key(&entry, key));
}

} // namespace

int service_write_point(const mapping_table_entry *entry, const char *text)
{
    if (entry == nullptr || text == nullptr)
        return -1;
    const std::string key = store_key(*entry);
    const int rc = shf_set_key_value(key.c_str(), static_cast<std::uint8_t>(entry->storeFlag),
                                     entry->storeWord, text, text);
    if (rc != 0) {
        SERVICE_LOG(ZLOG_LEVEL_ERROR, "cannot publish %s = \"%s\": the store answered %d",
                    key.c_str(), text, rc);
        return -1;
    }
    SERVICE_LOG(ZLOG_LEVEL_INFO, "published %s = \"%s\"", key.c_str(), text);
    return 0;
}

void service_read_record(const mapping_table_entry *entry, point_record &record)
{
    // Cleared first, so that each early return below leaves `present` false, whatever the caller's
    // record held before.
    record = point_record{};
    if (entry == nullptr)
        return;
    const std::string key = store_key(*entry);
    store_value_header header{};
    char *texts[2] = {nullptr, nullptr};
    if (shf_get_key_value(key.c_str(), &header, texts) != 0)
        return;
    record.present = true;
    record.flag = header.flag;
    record.word = header.word;
    record.text0 = texts[0];
    record.text1 = texts[1];
    std::free(texts[0]);
    std::free(texts[1]);
}

int service_restore_record(const mapping_table_entry *entry, const point_record &record)
{
    if (entry == nullptr)
        return -1;
    const std::string key = store_key(*entry);
    // A record that was not there is removed again; the store counts an
    // absent one as removed (the write may never have reached it).
    const int rc = record.present ? shf_set_key_value(key.c_str(), record.flag, record.word,
                                                      record.text0.c_str(), record.text1.c_str())
                                  : shf_del_key_value(key.c_str());
    if (rc != 0) {
        SERVICE_LOG(ZLOG_LEVEL_ERROR, "cannot restore %s: the store answered %d", key.c_str(), rc);
        return -1;
    }
    SERVICE_LOG(ZLOG_LEVEL_INFO, "restored %s", key.c_str());
    return 0;
}

int write_one(write_step &step, const mapping_table_entry &entry, const char *text,
              const write_path &path)
{
    // The old record has to be read before the write, which replaces it.
    step.entry = entry;
    path.read(&entry, step.before);
    step.written = path.write(&entry, text) == 0;
    return step.written ? 0 : -1;
}

int undo_steps(const std::vector<write_step *> &steps, const write_path &path,
               std::vector<std::size_t> *failed)
{
    int rc = 0;
    // The test comes before the decrement, so position 0 is handled and an empty list is skipped.
    // If one key went from 1 to 2 to 3, the steps hold 1 and 2: restoring 2 and then 1 ends at 1.
    for (std::size_t k = steps.size(); k-- > 0;) {
        write_step *step = steps[k];
        if (step == nullptr || !step->written)
            continue;
        // Cleared before the restore and whatever its result, so a second call on the same steps
        // does not restore this one again.
        step->written = false;
        if (path.restore(&step->entry, step->before) != 0) {
            rc = -1;
            if (failed != nullptr)
                failed->push_back(k);
        }
    }
    return rc;
}

int write_all(const std::vector<point_write> &writes, const write_path &path,
              std::size_t *failed_at)
{
    // Sized once and never grown, so the pointers to its elements taken below stay valid.
    std::vector<write_step> steps(writes.size());
    for (std::size_t k = 0; k < writes.size(); ++k) {
        if (write_one(steps[k], *writes[k].entry, writes[k].text, path) == 0)
            continue;
        // The failed write replaced nothing; the ones before it go, last first.
        std::vector<write_step *> written;
        for (std::size_t i = 0; i < k; ++i)
            written.push_back(&steps[i]);
        undo_steps(written, path);
        if (failed_at != nullptr)
            *failed_at = k;
        return -1;
    }
    return 0;
}

} // namespace north::service

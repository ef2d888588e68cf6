// Any bytes as a status file -> every status-file edit.
//
// Each edit runs on a fresh copy of the input. Afterwards the file is
// either exactly the input (the edit returned -1) or a JSON document of the
// right shape (the edit returned 0): the input's document with that one
// change and nothing else. The link that an edit aims at is taken from the
// document itself (its first and last items), so the fuzzer reaches the
// paths that find a link as well as those that do not.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "north.h"

#include "fuzz_support.h"
#include "json_ptr.h"

namespace
{

std::string status_dir;
std::string status_path;

// The directory holds the status file and, after a failed replace, never
// anything else; it goes when the run ends.
void remove_status_dir()
{
    std::remove(status_path.c_str());
    rmdir(status_dir.c_str());
}

void write_file(const std::uint8_t *data, std::size_t size)
{
    FILE *file = std::fopen(status_path.c_str(), "wb");
    fuzz_check(file != nullptr, "cannot write the status file");
    fuzz_check(std::fwrite(data, 1, size, file) == size, "short write");
    fuzz_check(std::fclose(file) == 0, "close failed");
}

std::string read_file()
{
    std::string text;
    FILE *file = std::fopen(status_path.c_str(), "rb");
    fuzz_check(file != nullptr, "the status file is gone");
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        text.append(buffer, n);
    std::fclose(file);
    return text;
}

// The edited file as a document; any failure to read it back is a crash.
json_t *load_result()
{
    const std::string text = read_file();
    json_error_t error;
    json_t *doc = json_loadb(text.data(), text.size(), 0, &error);
    fuzz_check(doc != nullptr, "an edit that succeeded left a file that is not JSON");
    return doc;
}

// What one edit aims at.
struct target {
    std::string ip;
    int port;
    long id;
};

// `item` is the address `t` by the rule that every reading of it shares:
// the same text in its first 16 bytes and the same port.
bool near_address(const json_t *item, const target &t)
{
    const json_t *ip = json_object_get(item, "ip");
    return json_is_string(ip) && std::strncmp(json_string_value(ip), t.ip.c_str(), 16) == 0 &&
           static_cast<int>(json_integer_value(json_object_get(item, "port"))) == t.port;
}

// ... and by the strictest reading: the whole text.
bool same_address(const json_t *item, const target &t)
{
    const json_t *ip = json_object_get(item, "ip");
    return json_is_string(ip) && t.ip == json_string_value(ip) &&
           static_cast<int>(json_integer_value(json_object_get(item, "port"))) == t.port;
}

bool same_id(const json_t *item, long id)
{
    return json_integer_value(json_object_get(item, "id")) == static_cast<json_int_t>(id);
}

json_t *links_of(json_t *doc)
{
    return json_object_get(doc, "link_status");
}

// `after` is `before` with "link_status" replaced by `links`.
void check_rest_equal(const json_t *before, const json_t *after, json_t *links)
{
    const north::json_ptr expected(json_deep_copy(before));
    if (links != nullptr)
        json_object_set(expected.get(), "link_status", links);
    fuzz_check(json_equal(expected.get(), after), "the edit changed more than its own part");
}

// Runs one edit on a fresh copy of the input and checks the outcome.
template <typename Edit, typename Check>
void run_edit(const std::uint8_t *data, std::size_t size, const json_t *before, Edit edit,
              Check check)
{
    write_file(data, size);
    const int result = edit(status_path.c_str());
    fuzz_check(result == 0 || result == -1, "result neither 0 nor -1");
    if (result != 0) {
        const std::string now = read_file();
        fuzz_check(now.size() == size && std::memcmp(now.data(), data, size) == 0,
                   "a failed edit changed the file");
        return;
    }
    fuzz_check(before != nullptr, "an edit of a file that is not JSON succeeded");
    const north::json_ptr after(load_result());
    fuzz_check(json_is_object(after.get()), "the edited document is not an object");
    check(after.get());
}

void check_set_service(const json_t *before, const json_t *after, int status)
{
    const json_t *service = json_object_get(after, "service_status");
    fuzz_check(json_is_integer(json_object_get(service, "status")) &&
                   json_integer_value(json_object_get(service, "status")) == status,
               "service status not set");
    const north::json_ptr expected(json_deep_copy(before));
    json_object_set_new(json_object_get(expected.get(), "service_status"), "status",
                        json_integer(status));
    fuzz_check(json_equal(expected.get(), after), "set_service changed more than the status");
}

void check_add_link(const json_t *before, json_t *after, const target &t, int status)
{
    const json_t *old_links = links_of(const_cast<json_t *>(before));
    json_t *links = links_of(after);
    const std::size_t n = json_array_size(old_links);
    fuzz_check(json_is_array(links) && json_array_size(links) == n + 1, "no item appended");
    const json_t *item = json_array_get(links, n);
    fuzz_check(json_object_size(item) == 5 &&
                   json_integer_value(json_object_get(item, "id")) == t.id &&
                   same_address(item, t) &&
                   json_integer_value(json_object_get(item, "status")) == status &&
                   json_is_integer(json_object_get(item, "linktime")),
               "the appended item is not the link");
    for (std::size_t i = 0; i < n; ++i)
        fuzz_check(json_equal(json_array_get(old_links, i), json_array_get(links, i)),
                   "add_link changed an earlier item");
    check_rest_equal(before, after, links);
}

// Index of the one item in which `links` differs from `old_links` (same
// size), or SIZE_MAX when none does.
std::size_t changed_item(const json_t *old_links, const json_t *links)
{
    std::size_t changed = SIZE_MAX;
    for (std::size_t i = 0; i < json_array_size(links); ++i) {
        if (json_equal(json_array_get(old_links, i), json_array_get(links, i)))
            continue;
        fuzz_check(changed == SIZE_MAX, "more than one item changed");
        changed = i;
    }
    return changed;
}

// Whether an item before `index` was the link by every reading: then the
// edit should have taken that one.
template <typename Match> bool earlier_match(const json_t *links, std::size_t index, Match match)
{
    for (std::size_t i = 0; i < index; ++i)
        if (match(json_array_get(links, i)))
            return true;
    return false;
}

template <typename Near, typename Same>
void check_del_link(const json_t *before, json_t *after, Near near, Same same)
{
    json_t *old_links = links_of(const_cast<json_t *>(before));
    json_t *links = links_of(after);
    const std::size_t n = json_array_size(old_links);
    if (!json_is_array(old_links) || json_array_size(links) == n) {
        // Nothing removed: the file is rewritten unchanged, and no item was
        // the link.
        check_rest_equal(before, after, nullptr);
        fuzz_check(!earlier_match(old_links, n, same), "the link was not removed");
        return;
    }
    fuzz_check(json_array_size(links) == n - 1, "more than one item removed");
    std::size_t removed = 0;
    while (removed < n - 1 &&
           json_equal(json_array_get(old_links, removed), json_array_get(links, removed)))
        ++removed;
    // Equal neighbours make the removed index ambiguous: any of a run of
    // equal items is the same removal, so take the first of the run.
    while (removed > 0 &&
           json_equal(json_array_get(old_links, removed - 1), json_array_get(old_links, removed)))
        --removed;
    const north::json_ptr expected(json_deep_copy(old_links));
    json_array_remove(expected.get(), removed);
    fuzz_check(json_equal(expected.get(), links), "the items behind the removed one moved");
    fuzz_check(near(json_array_get(old_links, removed)), "removed an item that is not the link");
    fuzz_check(!earlier_match(old_links, removed, same), "removed a later copy of the link");
    check_rest_equal(before, after, links);
}

void check_set_link(const json_t *before, json_t *after, const target &t, int status)
{
    json_t *old_links = links_of(const_cast<json_t *>(before));
    json_t *links = links_of(after);
    fuzz_check(json_array_size(links) == json_array_size(old_links), "set_link resized the list");
    const std::size_t changed = changed_item(old_links, links);
    if (changed == SIZE_MAX) {
        // Same status and linktime as before: the item may look unchanged,
        // but there must be one.
        fuzz_check(earlier_match(old_links, json_array_size(old_links),
                                 [&](const json_t *i) { return near_address(i, t); }),
                   "set_link succeeded without a link");
        check_rest_equal(before, after, nullptr);
        return;
    }
    const json_t *old_item = json_array_get(old_links, changed);
    const json_t *item = json_array_get(links, changed);
    fuzz_check(near_address(old_item, t), "changed an item that is not the link");
    fuzz_check(
        !earlier_match(old_links, changed, [&](const json_t *i) { return same_address(i, t); }),
        "changed a later copy of the link");
    fuzz_check(json_integer_value(json_object_get(item, "status")) == status &&
                   json_is_integer(json_object_get(item, "linktime")),
               "status or linktime not set");
    const north::json_ptr expected(json_deep_copy(old_item));
    json_object_set(expected.get(), "status", json_object_get(item, "status"));
    json_object_set(expected.get(), "linktime", json_object_get(item, "linktime"));
    fuzz_check(json_equal(expected.get(), item), "set_link changed other members");
    check_rest_equal(before, after, links);
}

// The links an input's edits aim at: its first and last items that carry
// a text address, and one that is in no file.
std::vector<target> targets_of(const json_t *doc)
{
    std::vector<target> out;
    const json_t *links = json_object_get(doc, "link_status");
    const std::size_t n = json_array_size(links);
    for (std::size_t i : {std::size_t{0}, n - 1}) {
        const json_t *item = json_array_get(links, i);
        const json_t *ip = json_object_get(item, "ip");
        if (!json_is_string(ip))
            continue;
        out.push_back({json_string_value(ip),
                       static_cast<int>(json_integer_value(json_object_get(item, "port"))),
                       static_cast<long>(json_integer_value(json_object_get(item, "id")))});
    }
    out.push_back({"192.0.2.77", 40000, 424242});
    return out;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_quiet_log();
    const char *base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string dir = std::string(base) + "/north-status-fuzz.XXXXXX";
    fuzz_check(mkdtemp(dir.data()) != nullptr, "mkdtemp failed");
    status_dir = dir;
    status_path = dir + "/status.json";
    std::atexit(remove_status_dir);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    json_error_t error;
    const north::json_ptr before(json_loadb(reinterpret_cast<const char *>(data), size, 0, &error));
    // The status codes come from the input too, so that old and new values
    // sometimes agree.
    const int status = size > 0 ? static_cast<std::int8_t>(data[size - 1]) : 0;

    run_edit(
        data, size, before.get(),
        [&](const char *path) { return north_basic_status_set_service(path, status); },
        [&](json_t *after) { check_set_service(before.get(), after, status); });

    for (const target &t : targets_of(before.get())) {
        run_edit(
            data, size, before.get(),
            [&](const char *path) {
                return north_basic_status_add_link(path, t.ip.c_str(), t.port, t.id, status);
            },
            [&](json_t *after) { check_add_link(before.get(), after, t, status); });
        run_edit(
            data, size, before.get(),
            [&](const char *path) {
                return north_basic_status_del_link(path, t.ip.c_str(), t.port, t.id);
            },
            [&](json_t *after) {
                check_del_link(
                    before.get(), after, [&](const json_t *i) { return near_address(i, t); },
                    [&](const json_t *i) { return same_address(i, t); });
            });
        run_edit(
            data, size, before.get(),
            [&](const char *path) { return north_basic_status_del_link(path, nullptr, 0, t.id); },
            [&](json_t *after) {
                auto by_id = [&](const json_t *i) { return same_id(i, t.id); };
                check_del_link(before.get(), after, by_id, by_id);
            });
        run_edit(
            data, size, before.get(),
            [&](const char *path) {
                return north_basic_status_set_link(path, t.ip.c_str(), t.port, status);
            },
            [&](json_t *after) { check_set_link(before.get(), after, t, status); });
    }
    return 0;
}

// The library in a threaded service: eight threads refresh text and
// numeric points of their own while a writer thread publishes texts that
// grow, read out and compare entries that all threads share, change their
// links in one status file, and one of them forks a child that refreshes
// too. scripts/hardening runs it under ThreadSanitizer; every build checks
// the values it reads.

#include <pthread.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <jansson.h>

#include "host/host_store.h"
#include "north.h"
#include "status_fixture.h"
#include "store_fixture.h"

namespace
{

constexpr int thread_count = 8;
constexpr int rounds = 300;       // refreshes of each point per thread
constexpr int publications = 400; // rounds of the writer
constexpr std::size_t longest = 600;
constexpr int fresh_buffers_every = 50; // a thread frees its text cells
constexpr int status_every = 30;
constexpr int fork_round = rounds / 2;

// The writer's texts grow with its round: text 0 of 'x', text 1 of 'y'.
std::size_t length_of(int publication)
{
    return 1 + static_cast<std::size_t>(publication) * (longest - 1) / (publications - 1);
}

std::string text_key(int thread)
{
    return "T" + std::to_string(thread) + ".text";
}
std::string number_key(int thread)
{
    return "T" + std::to_string(thread) + ".number";
}

void name_entry(mapping_table_entry &entry, const std::string &key, int code)
{
    std::memset(&entry, 0, sizeof entry);
    const std::size_t dot = key.find('.');
    std::strcpy(entry.ctrlName, key.substr(0, dot).c_str());
    std::strcpy(entry.measureName, key.substr(dot + 1).c_str());
    entry.northDataType = code;
}

void free_texts(mapping_table_entry &entry)
{
    for (auto &cell : entry.value) {
        std::free(cell.text);
        cell.text = nullptr;
    }
}

// Empty when the text cell `which` holds only `fill`, within valueLen for
// value[0]; else what is wrong.
std::string check_text(const mapping_table_entry &entry, int which, char fill)
{
    const char *text = entry.value[which].text;
    if (text == nullptr)
        return "no buffer";
    const std::size_t length = std::strlen(text);
    if (which == 0 && length > entry.valueLen)
        return "value[0] holds " + std::to_string(length) + " bytes, valueLen is " +
               std::to_string(entry.valueLen);
    for (std::size_t i = 0; i < length; ++i)
        if (text[i] != fill)
            return "byte " + std::to_string(i) + " is not '" + fill + "'";
    std::vector<char> out(entry.valueLen + 1, 'z');
    get_old_mapping_table_value(&entry, which, nullptr, nullptr, out.data());
    if (std::strlen(out.data()) > entry.valueLen)
        return "the read-out passes valueLen";
    return "";
}

// Entries refreshed before the threads start, then only read.
struct shared_points {
    mapping_table_entry text;
    mapping_table_entry number;
    north_link head;
};

// Empty when the shared entries read as published; else what is wrong.
std::string check_shared(const shared_points &shared)
{
    char out[16];
    get_old_mapping_table_value(&shared.text, 1, nullptr, nullptr, out);
    if (std::strcmp(out, "shared") != 0)
        return std::string("shared text reads ") + out;
    std::int64_t number = 0;
    get_old_mapping_table_value(&shared.number, 0, &number, nullptr, nullptr);
    const std::int64_t want = 4242;
    if (number != want ||
        check_mapping_table_value_update(&shared.number, 1, &want, nullptr, nullptr) != 0)
        return "shared number reads " + std::to_string(number);
    if (check_mapping_table_value_update(&shared.text, 0, nullptr, nullptr, "shared") != 0)
        return "shared text compares changed";
    if (find_mapping_table_by_name(&shared.head, "S", "number") != &shared.number)
        return "the lookup misses S.number";
    return "";
}

std::string link_ip(int thread)
{
    return "10.0.0." + std::to_string(thread + 1);
}

// In a forked child: a point of its own refreshed and read, through a
// store the child opens afresh, and the text buffer table after the fork.
int child_refreshes(int thread)
{
    mapping_table_entry text, number;
    name_entry(text, text_key(thread), NORTH_TYPE_STRING);
    name_entry(number, number_key(thread), NORTH_TYPE_DWORD);
    for (int i = 0; i < 3; ++i) {
        CHILD_CHECK(update_mapping_table_value(&text) == 0, 10);
        CHILD_CHECK(update_mapping_table_value(&number) == 0, 11);
        CHILD_CHECK(check_text(text, 0, 'x').empty(), 12);
        CHILD_CHECK(check_text(text, 1, 'y').empty(), 13);
    }
    free_texts(text);
    return 0;
}

// One refreshing thread; its failures, or empty.
std::string refresh_thread(int thread, const shared_points &shared, const std::string &status_path)
{
    mapping_table_entry text, number;
    name_entry(text, text_key(thread), NORTH_TYPE_STRING);
    name_entry(number, number_key(thread), NORTH_TYPE_DWORD);
    std::string failure;
    std::int64_t last = 0;
    const std::string ip = link_ip(thread);
    for (int round = 0; round < rounds && failure.empty(); ++round) {
        const std::string at =
            "thread " + std::to_string(thread) + " round " + std::to_string(round) + ": ";
        if (round % fresh_buffers_every == 0)
            free_texts(text); // the next refresh gives new buffers
        if (update_mapping_table_value(&text) != 0 || update_mapping_table_value(&number) != 0) {
            failure = at + "a refresh failed";
            break;
        }
        for (const auto &[which, fill] : {std::pair{0, 'x'}, std::pair{1, 'y'}}) {
            const std::string wrong = check_text(text, which, fill);
            if (!wrong.empty())
                failure = at + "text value[" + std::to_string(which) + "]: " + wrong;
        }
        std::int64_t now = 0;
        get_old_mapping_table_value(&number, 0, &now, nullptr, nullptr);
        if (now < last) // the store's snapshots never go back
            failure =
                at + "number went back from " + std::to_string(last) + " to " + std::to_string(now);
        last = now;
        const std::string wrong = check_shared(shared);
        if (!wrong.empty())
            failure = at + wrong;
        if (round % status_every == 0 &&
            north_basic_status_set_link(status_path.c_str(), ip.c_str(), 502, round) != 0)
            failure = at + "set_link failed";
        if (thread == 0 && round == fork_round) {
            // The child says on a pipe that its checks passed: its exit
            // status may also carry valgrind's verdict on the blocks of the
            // threads that the fork left behind, which are not lost.
            channel done;
            child_process child([&] {
                const int result = child_refreshes(thread);
                if (result == 0)
                    done.send('k');
                return result;
            });
            done.close_write_end();
            const char said = done.receive();
            const int status = child.started() ? child.wait() : -1;
            if (said != 'k' || status < 0 || status >= 128)
                failure = at + "the forked child failed (status " + std::to_string(status) + ")";
        }
    }
    free_texts(text);
    return failure;
}

class threads : public status_dir_test
{
};

TEST_F(threads, refreshes_read_outs_status_edits_and_a_fork_side_by_side)
{
    const std::string store = dir_ + "/store";
    ASSERT_EQ(north_store_open(store.c_str()), 0);
    for (int t = 0; t < thread_count; ++t) {
        ASSERT_EQ(north_store_put(text_key(t).c_str(), 0, 0, "x", "y"), 0);
        ASSERT_EQ(north_store_put(number_key(t).c_str(), 0, 0, "0", "0"), 0);
    }
    ASSERT_EQ(north_store_put("S.text", 0, 0, "shared", "shared"), 0);
    ASSERT_EQ(north_store_put("S.number", 0, 0, "4242", "4242"), 0);

    shared_points shared;
    name_entry(shared.text, "S.text", NORTH_TYPE_STRING);
    name_entry(shared.number, "S.number", NORTH_TYPE_DWORD);
    shared.head.next = &shared.text.next;
    shared.text.next.next = &shared.number.next;
    ASSERT_EQ(update_mapping_table_value(&shared.text), 0);
    ASSERT_EQ(update_mapping_table_value(&shared.number), 0);
    ASSERT_EQ(check_shared(shared), "");

    north_basic_status_create_file(path_.c_str());
    for (int t = 0; t < thread_count; ++t)
        ASSERT_EQ(north_basic_status_add_link(path_.c_str(), link_ip(t).c_str(), 502, t, 1), 0);

    std::string writer_failure;
    std::thread writer([&] {
        for (int p = 0; p < publications && writer_failure.empty(); ++p) {
            const std::size_t length = length_of(p);
            const std::string text0(length, 'x'), text1(length, 'y');
            const std::string value = std::to_string(p);
            for (int t = 0; t < thread_count; ++t)
                if (north_store_put(text_key(t).c_str(), 0, 0, text0.c_str(), text1.c_str()) != 0 ||
                    north_store_put(number_key(t).c_str(), 0, 0, value.c_str(), value.c_str()) != 0)
                    writer_failure = "publication " + value + " failed";
        }
    });
    std::vector<std::string> failures(thread_count);
    std::vector<std::thread> refreshers;
    for (int t = 0; t < thread_count; ++t)
        refreshers.emplace_back([&, t] { failures[t] = refresh_thread(t, shared, path_); });
    for (auto &refresher : refreshers)
        refresher.join();
    writer.join();

    EXPECT_EQ(writer_failure, "");
    for (int t = 0; t < thread_count; ++t)
        EXPECT_EQ(failures[t], "") << "thread " << t;
    // Edits of one file from several threads may lose one another's
    // changes, but never a link that all of them started from.
    json_error_t error;
    json_t *doc = json_load_file(path_.c_str(), 0, &error);
    ASSERT_NE(doc, nullptr) << error.text;
    EXPECT_EQ(json_array_size(json_object_get(doc, "link_status")), std::size_t(thread_count));
    json_decref(doc);
    free_texts(shared.text);
    north_store_close();
}

} // namespace

// The subagent's request handler in process: a SET of several varbinds
// run through Net-SNMP's phases as the agent runs them, its writes going
// to a private store through the write hook, one of them made to fail.
#include "request.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "store_fixture.h"
#include "write_fixture.h"

namespace svc = north::service;
using snmp_agent::served_table;
using snmp_agent::write_path;
using write_fixture::failing_path;
using write_fixture::stored;
using write_fixture::write_calls;

namespace
{

constexpr const char *table_json = R"([
  {"ctrlName": "PLC7", "measureName": "pa", "dataType": "DINT", "enableBit": 0,
   "measureUploadType": "periodic", "northDataType": "DINT", "readWrite": "rw",
   "oid": "1.3.6.1.4.1.55555.4.1"},
  {"ctrlName": "PLC7", "measureName": "pb", "dataType": "WORD", "enableBit": 0,
   "measureUploadType": "periodic", "northDataType": "WORD", "readWrite": "wo",
   "oid": "1.3.6.1.4.1.55555.4.2"},
  {"ctrlName": "PLC7", "measureName": "pn", "dataType": "DINT", "enableBit": 0,
   "measureUploadType": "periodic", "northDataType": "DINT", "readWrite": "rw",
   "oid": "1.3.6.1.4.1.55555.5.1"}
])";

// One SET request as Net-SNMP hands it to a handler: varbinds of the
// points above with a tag and an integer value each.
class set_request
{
  public:
    struct varbind {
        oid last_two[2];
        u_char tag;
        long value;
    };
    explicit set_request(const std::vector<varbind> &vbs) : vbs_(vbs.size()), requests_(vbs.size())
    {
        for (size_t i = 0; i < vbs.size(); ++i) {
            const oid name[] = {1, 3, 6, 1, 4, 1, 55555, vbs[i].last_two[0], vbs[i].last_two[1]};
            snmp_set_var_objid(&vbs_[i], name, sizeof name / sizeof name[0]);
            snmp_set_var_typed_value(&vbs_[i], vbs[i].tag, &vbs[i].value, sizeof vbs[i].value);
            requests_[i].requestvb = &vbs_[i];
            if (i + 1 < vbs.size())
                requests_[i].next = &requests_[i + 1];
        }
    }
    ~set_request()
    {
        for (auto &r : requests_)
            netsnmp_free_all_list_data(r.parent_data);
        for (auto &vb : vbs_)
            snmp_free_var_internals(&vb);
    }
    set_request(const set_request &) = delete;
    set_request &operator=(const set_request &) = delete;

    /** One pass of the handler in `mode`. @return true when a request has an error */
    bool pass(served_table &t, const write_path &path, int mode)
    {
        netsnmp_agent_request_info info{};
        info.mode = mode;
        snmp_agent::answer_requests(t, 1, path, &info, &requests_[0]);
        for (const auto &r : requests_)
            if (r.status != SNMP_ERR_NOERROR)
                return true;
        return false;
    }
    int status(size_t i) const { return requests_[i].status; }

  private:
    std::vector<netsnmp_variable_list> vbs_;
    std::vector<netsnmp_request_info> requests_;
};

// Net-SNMP's order of the SET phases; UNDO after a failed ACTION.
void run_set(set_request &set, served_table &t, const write_path &path)
{
    if (set.pass(t, path, MODE_SET_RESERVE1) || set.pass(t, path, MODE_SET_RESERVE2)) {
        set.pass(t, path, MODE_SET_FREE);
        return;
    }
    if (set.pass(t, path, MODE_SET_ACTION))
        set.pass(t, path, MODE_SET_UNDO);
    else
        set.pass(t, path, MODE_SET_COMMIT);
    set.pass(t, path, MODE_SET_FREE);
}

class snmp_request : public store_dir
{
  protected:
    std::unique_ptr<served_table> load(const std::string &json = table_json)
    {
        const std::string path = root() + "/table.json";
        std::ofstream(path) << json;
        EXPECT_EQ(north_store_open(nullptr), 0);
        EXPECT_EQ(north_store_put("PLC7.pa", 0, 0, "7", "6"), 0);
        EXPECT_EQ(north_store_put("PLC7.pb", 0, 0, "8", "8"), 0);
        auto t = snmp_agent::load_served_table(path.c_str());
        if (t != nullptr)
            snmp_agent::refresh_served(*t);
        return t;
    }
};

TEST_F(snmp_request, a_set_whose_write_fails_part_way_puts_back_what_it_wrote)
{
    struct {
        const char *name;
        int fail_at;              // the write that fails, 0: none
        const char *pa, *pb, *pn; // the store afterwards
    } const cases[] = {
        {"every write goes through", 0, "-3|-3", "9|9", "5|5"},
        {"the first write fails", 1, "7|6", "8|8", "(none)"},
        {"the second write fails", 2, "7|6", "8|8", "(none)"},
        {"the last write fails", 3, "7|6", "8|8", "(none)"},
    };
    for (const auto &c : cases) {
        std::unique_ptr<served_table> t = load();
        ASSERT_NE(t, nullptr);
        const write_path path = failing_path(c.fail_at);
        set_request set(
            {{{4, 1}, ASN_INTEGER, -3}, {{4, 2}, ASN_GAUGE, 9}, {{5, 1}, ASN_INTEGER, 5}});
        run_set(set, *t, path);
        EXPECT_EQ(write_calls, c.fail_at == 0 ? 3 : c.fail_at)
            << c.name << ": no varbind is written after a failed one";
        if (c.fail_at != 0) {
            EXPECT_EQ(set.status(c.fail_at - 1), SNMP_ERR_COMMITFAILED) << c.name;
        }
        EXPECT_EQ(stored("PLC7.pa"), c.pa) << c.name;
        EXPECT_EQ(stored("PLC7.pb"), c.pb) << c.name;
        EXPECT_EQ(stored("PLC7.pn"), c.pn) << c.name;
        // The cells follow the store: the value written, or the old one.
        const mapping_table_entry &pa = t->table->points[0]->entry;
        EXPECT_EQ(svc::read_point(pa, 0).integer, c.fail_at == 0 ? -3 : 7) << c.name;
        ASSERT_EQ(north_store_delete("PLC7.pn") == 0, c.fail_at == 0) << c.name;
    }
}

TEST_F(snmp_request, an_undone_set_puts_back_a_point_written_twice_as_it_was)
{
    // pa at a second OID: one store key, written twice in one SET. Put back
    // in the order written, the second undo would restore the first write.
    std::string json = table_json;
    json.insert(json.rfind(']'), R"(, {"ctrlName": "PLC7", "measureName": "pa", "dataType": "DINT",
      "enableBit": 0, "measureUploadType": "periodic", "northDataType": "DINT",
      "readWrite": "rw", "oid": "1.3.6.1.4.1.55555.4.3"})");
    std::unique_ptr<served_table> t = load(json);
    ASSERT_NE(t, nullptr);
    const write_path path = failing_path(3);
    set_request set({{{4, 1}, ASN_INTEGER, -3}, {{4, 3}, ASN_INTEGER, 11}, {{5, 1}, ASN_INTEGER, 5}});
    run_set(set, *t, path);
    EXPECT_EQ(set.status(2), SNMP_ERR_COMMITFAILED);
    EXPECT_EQ(stored("PLC7.pa"), "7|6");
    EXPECT_EQ(stored("PLC7.pn"), "(none)");
}

TEST_F(snmp_request, an_undo_that_the_store_refuses_is_undoFailed_on_its_varbind)
{
    std::unique_ptr<served_table> t = load();
    ASSERT_NE(t, nullptr);
    // The third write fails; the undo goes last first, so its first call,
    // which fails, is pb's.
    const write_path path = write_fixture::failing_undo_path(3, 1);
    set_request set(
        {{{4, 1}, ASN_INTEGER, -3}, {{4, 2}, ASN_GAUGE, 9}, {{5, 1}, ASN_INTEGER, 5}});
    run_set(set, *t, path);
    EXPECT_EQ(set.status(0), SNMP_ERR_NOERROR);
    EXPECT_EQ(set.status(1), SNMP_ERR_UNDOFAILED);
    EXPECT_EQ(set.status(2), SNMP_ERR_COMMITFAILED);
    EXPECT_EQ(stored("PLC7.pa"), "7|6");
    EXPECT_EQ(stored("PLC7.pb"), "9|9"); // left as written
}

TEST_F(snmp_request, a_set_refused_in_its_checks_writes_nothing)
{
    std::unique_ptr<served_table> t = load();
    ASSERT_NE(t, nullptr);
    const write_path path = failing_path(0);
    // 70000 is out of a WORD's range: refused before any write.
    set_request set({{{4, 1}, ASN_INTEGER, -3}, {{4, 2}, ASN_GAUGE, 70000}});
    run_set(set, *t, path);
    EXPECT_EQ(set.status(1), SNMP_ERR_WRONGVALUE);
    EXPECT_EQ(write_calls, 0);
    EXPECT_EQ(stored("PLC7.pa"), "7|6");
}

TEST_F(snmp_request, a_table_reloaded_between_the_checks_and_the_write_is_checked_again)
{
    std::unique_ptr<served_table> before = load();
    ASSERT_NE(before, nullptr);
    // SIGHUP between AgentX's TestSet and CommitSet: pa is now a WORD, and
    // -3 is no WORD.
    std::string json = table_json;
    json.replace(json.find("\"DINT\""), 6, "\"WORD\"");
    json.replace(json.find("\"DINT\""), 6, "\"WORD\"");
    std::unique_ptr<served_table> after = load(json);
    ASSERT_NE(after, nullptr);
    ASSERT_EQ(after->table->points[0]->entry.northDataType, NORTH_TYPE_WORD);
    const write_path path = failing_path(0);
    set_request set({{{4, 1}, ASN_INTEGER, -3}});
    EXPECT_FALSE(set.pass(*before, path, MODE_SET_RESERVE1));
    EXPECT_TRUE(set.pass(*after, path, MODE_SET_ACTION));
    EXPECT_EQ(set.status(0), SNMP_ERR_COMMITFAILED);
    set.pass(*after, path, MODE_SET_UNDO);
    set.pass(*after, path, MODE_SET_FREE);
    EXPECT_EQ(write_calls, 0);
    EXPECT_EQ(stored("PLC7.pa"), "7|6");
}

} // namespace

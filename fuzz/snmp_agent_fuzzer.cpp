// What a manager's request reaches in north-snmp-agent once Net-SNMP has
// parsed it: a SET varbind of any tag and bytes for a point of any data
// type (the decoder), a value of any bits read out (the encoder), a name
// of any arcs looked up in the identifier index, and requests of several
// such varbinds handed to the handler itself (GET, GETNEXT, a SET's
// checks) over a served table. Neither a crash nor a broken answer is
// allowed: a SET is refused with wrongType or wrongValue or gives a text
// that the refresh reads back in range; a FLOAT or DOUBLE reads out as a
// text that gives the same value back; a lookup lands on the right side
// of the name; the handler answers a GET with the point's value or an
// exception, a GETNEXT with a readable point after the name and before
// the end of its range or not at all, and a SET's check with an error or
// the text to write.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "oid_index.h"
#include "request.h"
#include "snmp_types.h"

namespace svc = north::service;

namespace
{

// The tag decides how the bytes that follow become a value: integer-like tags take a long, the two
// 64-bit ones a counter64, and the rest raw bytes. fuzz_request() draws from the same list but
// keeps only three of the tags.
constexpr u_char tags[] = {ASN_INTEGER,   ASN_GAUGE,      ASN_COUNTER64,   ASN_OCTET_STR,
                           ASN_OBJECT_ID, ASN_NULL,       ASN_IPADDRESS,   ASN_TIMETICKS,
                           ASN_COUNTER,   ASN_OPAQUE_U64, ASN_OPAQUE_FLOAT};

// Hands out the input from the front, and zeros once it has run out, so a short input still drives
// a whole run. The order of the draws is the input's format: moving or adding one changes what
// every saved input means.
struct reader {
    const uint8_t *data;
    size_t size;
    uint8_t byte() { return size > 0 ? (--size, *data++) : 0; }
    // Takes as many bytes as are left, up to the size of T. With three bytes left a uint32_t gets
    // those three and a zero fourth byte, since `out` starts at zero.
    template <typename T> T bits()
    {
        T out{};
        size_t n = size < sizeof out ? size : sizeof out;
        std::memcpy(&out, data, n);
        data += n;
        size -= n;
        return out;
    }
};

// Built on the first call and shared by every lookup after that; the inputs only read it.
const snmp_agent::oid_index &index_of_points()
{
    static const snmp_agent::oid_index index = [] {
        snmp_agent::oid_index built;
        // The texts stand out of order on purpose of the lookups: 2.0 comes before 1.4294967295,
        // and 0.0 near the end. One identifier is the start of another (1.2 and 1.2.7), and
        // 4294967295 is the largest 32-bit arc.
        const char *texts[] = {"1.3.6.1.4.1.55555.1.1",
                               "1.3.6.1.4.1.55555.1.2",
                               "1.3.6.1.4.1.55555.1.2.7",
                               "1.3.6.1.4.1.55555.2.0",
                               "1.3.6.1.4.1.55555.1.4294967295",
                               "0.0",
                               "2.999"};
        for (size_t k = 0; k < sizeof texts / sizeof texts[0]; ++k)
            built.add(texts[k], k);
        built.seal([](void *, size_t, size_t) {}, nullptr);
        return built;
    }();
    return index;
}

// Builds one varbind as a manager could send it, decodes it for a drawn data type, and reads an
// accepted text back by the rules of that type's kind.
void fuzz_set(reader &in)
{
    // Codes start at 1: the remainder gives 0 to the count less one, and the added 1 keeps code 0
    // out, so both tables below are asked for codes from 1 to the count.
    const int32_t code = 1 + in.byte() % NORTH_DATA_TYPE_COUNT;
    const snmp_agent::snmp_type &type = *snmp_agent::snmp_type_of(code);
    // The agent's own row drives the decoder, while the service's row gives the kind and range
    // that the result is held to.
    const svc::data_type &row = *svc::data_type_of(code);
    const u_char tag = tags[in.byte() % (sizeof tags / sizeof tags[0])];

    netsnmp_variable_list vb{};
    int rc = 0;
    if (tag == ASN_INTEGER || tag == ASN_GAUGE || tag == ASN_TIMETICKS || tag == ASN_COUNTER) {
        long v = in.bits<long>();
        rc = snmp_set_var_typed_value(&vb, tag, &v, sizeof v);
    } else if (tag == ASN_COUNTER64 || tag == ASN_OPAQUE_U64) {
        struct counter64 c;
        c.high = in.bits<uint32_t>();
        c.low = in.bits<uint32_t>();
        rc = snmp_set_var_typed_value(&vb, tag, &c, sizeof c);
    } else {
        // The length is limited twice, by its single byte to 255 and then by what is left: a
        // length byte of 200 with 12 bytes to go gives a value of 12 bytes. Without the second
        // limit the copy would read past the input.
        size_t len = in.byte();
        len = len < in.size ? len : in.size;
        rc = snmp_set_var_typed_value(&vb, tag, in.data, len);
        in.data += len;
        in.size -= len;
    }
    if (rc != 0)
        return; // Net-SNMP refused to build such a varbind; no manager can send it

    std::string text;
    int err = snmp_agent::decode_value(type, &vb, text);
    // The decoded value is in `text`, a string of its own, so the varbind can go before the checks
    // and no early return below leaks it.
    snmp_free_var_internals(&vb);
    fuzz_check(err == SNMP_ERR_NOERROR || err == SNMP_ERR_WRONGTYPE || err == SNMP_ERR_WRONGVALUE,
               "a SET is written, or refused with wrongType or wrongValue");
    if (err != SNMP_ERR_NOERROR)
        return;
    switch (row.kind) {
    case svc::type_kind::text:
        fuzz_check(text.size() <= 255 && text.find('\0') == std::string::npos,
                   "a STRING write is a text of at most 255 bytes");
        break;
    case svc::type_kind::real: {
        char *end = nullptr;
        double back = std::strtod(text.c_str(), &end);
        fuzz_check(*end == '\0' && std::isfinite(back), "a real write is a finite number text");
        // Being finite as a double is not enough for a FLOAT: 1e39 passes the check above but is
        // beyond FLT_MAX.
        fuzz_check(code != NORTH_TYPE_FLOAT || std::fabs(back) <= FLT_MAX,
                   "a FLOAT write stays in float range");
        break;
    }
    default: {
        char *end = nullptr;
        long long back = std::strtoll(text.c_str(), &end, 10);
        // The end pointer must reach the terminator, so a text such as "12.5" fails here: strtoll
        // stops at the point.
        fuzz_check(*end == '\0' && back >= row.min && back <= row.max,
                   "an integer write reads back in its type's range");
    }
    }
}

// Shapes one value to suit the drawn type, encodes it, and parses a finite real back from the
// varbind. The same 64 bits serve as the integer or as the bit pattern of the real.
void fuzz_read(reader &in)
{
    const int32_t code = 1 + in.byte() % NORTH_DATA_TYPE_COUNT;
    const snmp_agent::snmp_type &type = *snmp_agent::snmp_type_of(code);
    svc::point_value value;
    const uint64_t bits = in.bits<uint64_t>();
    value.integer = static_cast<int64_t>(bits);
    if (svc::data_type_of(code)->kind == svc::type_kind::real) {
        value.form = svc::point_value::shape::real;
        if (code == NORTH_TYPE_FLOAT) {
            float f;
            // A FLOAT uses only the low 32 bits: 0x3FC00000 there is 1.5, whatever the high half
            // holds.
            uint32_t low = static_cast<uint32_t>(bits);
            std::memcpy(&f, &low, sizeof f);
            value.real = f; // a FLOAT cell reads as its float, widened
        } else {
            std::memcpy(&value.real, &bits, sizeof value.real);
        }
    } else if (code == NORTH_TYPE_STRING) {
        value.form = svc::point_value::shape::text;
        // Takes all that is left, NUL bytes included, without moving the reader on; nothing is
        // drawn after this.
        value.text.assign(reinterpret_cast<const char *>(in.data), in.size);
    }
    netsnmp_variable_list vb{};
    snmp_agent::encode_value(type, value, &vb);
    fuzz_check(vb.type == type.asn, "the varbind carries the row's tag");
    // Infinities and NaN have no round trip to check, and a NaN would fail the comparison below
    // even against itself.
    if (value.form == svc::point_value::shape::real && std::isfinite(value.real)) {
        // The varbind gives its bytes with a length, while strtod needs a terminator, so the text
        // is copied first.
        std::string text(reinterpret_cast<const char *>(vb.val.string), vb.val_len);
        double back = std::strtod(text.c_str(), nullptr);
        // A FLOAT is compared as a float because a short text may parse to another double: "0.1"
        // gives the double 0.1, not the widened float 0.10000000149, yet both narrow to the same
        // float.
        fuzz_check(code == NORTH_TYPE_FLOAT
                       ? static_cast<float>(back) == static_cast<float>(value.real)
                       : back == value.real,
                   "a real reads out as a text that gives the same value back");
    }
    snmp_free_var_internals(&vb);
}

void fuzz_lookup(reader &in)
{
    const snmp_agent::oid_index &index = index_of_points();
    // One arc more than an identifier may have. The length drawn below runs from 0 to max_oid_arcs
    // + 1, so the empty name and one that is too long are both tried, and the longest just fills
    // the array.
    uint32_t arcs[snmp_agent::max_oid_arcs + 1];
    size_t len = in.byte() % (snmp_agent::max_oid_arcs + 2);
    // About half of the arcs are from 0 to 7, close to those in the table; arcs of any 32 bits
    // alone would hardly ever share a prefix with a point.
    for (size_t i = 0; i < len; ++i)
        arcs[i] = in.byte() < 128 ? in.byte() % 8 : in.bits<uint32_t>();
    // Negative when the point at `pos` sorts before the name, zero when it is the name, positive
    // when it sorts after.
    auto cmp = [&](size_t pos) {
        const snmp_agent::oid_arcs &o = index[pos].oid;
        return snmp_agent::compare_oid(o.data(), o.size(), arcs, len);
    };
    const bool inclusive = in.byte() & 1;
    size_t next = index.next(arcs, len, inclusive);
    // index.size() stands for no next point. For the name 1.3.6.1.4.1.55555.1.2 an inclusive
    // search must give that point itself, an exclusive one 1.3.6.1.4.1.55555.1.2.7.
    fuzz_check(next == index.size() || (inclusive ? cmp(next) >= 0 : cmp(next) > 0),
               "the next point is after the name");
    // Looking at the one neighbour before is enough as the index is in order: if that point is not
    // past the name, no earlier one is.
    fuzz_check(next == 0 || (inclusive ? cmp(next - 1) < 0 : cmp(next - 1) <= 0),
               "no point between the name and the next one");
    size_t found = index.find(arcs, len);
    fuzz_check(found == index.size() || cmp(found) == 0, "find lands on the name only");
}

// A served table of one point of each access and a few types, with
// identifiers that nest and sit at the ends of the arcs' range.
snmp_agent::served_table &served()
{
    // Lives on between inputs. The one thing an input changes here directly is has_value, which
    // fuzz_request() sets afresh for every slot.
    static std::unique_ptr<snmp_agent::served_table> table = [] {
        const char *text = R"([
          {"oid": "1.3.6.1.4.1.55555.1.1", "northDataType": "DINT", "readWrite": "rw"},
          {"oid": "1.3.6.1.4.1.55555.1.2", "northDataType": "WORD", "readWrite": "wo"},
          {"oid": "1.3.6.1.4.1.55555.1.2.7", "northDataType": "STRING", "readWrite": "rw"},
          {"oid": "1.3.6.1.4.1.55555.2.0", "northDataType": "FLOAT", "readWrite": "ro"},
          {"oid": "1.3.6.1.4.1.55555.1.4294967295", "northDataType": "ULONG", "readWrite": "rw"},
          {"oid": "0.0", "northDataType": "BIT", "readWrite": "ro"}
        ])";
        json_t *array = json_loads(text, 0, nullptr);
        for (size_t k = 0; k < json_array_size(array); ++k) {
            json_t *point = json_array_get(array, k);
            json_object_set_new(point, "ctrlName", json_string("PLC"));
            json_object_set_new(point, "measureName", json_sprintf("m%zu", k));
            // json_object_get() lends its reference, so this needs json_object_set(), which takes
            // one of its own. The _new calls around it hand over values just created.
            json_object_set(point, "dataType", json_object_get(point, "northDataType"));
            json_object_set_new(point, "measureUploadType", json_string("periodic"));
            json_object_set_new(point, "enableBit", json_integer(0));
        }
        auto t = snmp_agent::serve_table(
            svc::parse_table(array, "fuzz", NORTH_PROTO_SNMP_AGENT, sizeof(snmp_agent_args)));
        json_decref(array);
        // A point lost on the way would quietly narrow what the requests can reach, so the count
        // must be exact.
        fuzz_check(t != nullptr && t->index.size() == 6, "the fuzzer's table is served whole");
        return t;
    }();
    return *table;
}

// A request name: one of the table's identifiers cut, extended or moved
// by one in its last arc, or arcs of any 64 bits.
size_t fuzz_name(reader &in, oid *name)
{
    const snmp_agent::served_table &t = served();
    size_t len = 0;
    // Three quarters of the byte values start from a point's identifier; the others start from an
    // empty name, to which at most three arcs are added.
    if (in.byte() < 192 && t.index.size() > 0) {
        const snmp_agent::oid_arcs &base = t.index[in.byte() % t.index.size()].oid;
        // The draw goes one past the full length and is then cut back, which favours the whole
        // name: for 0.0 it is 1, 2 or 3, and both 2 and 3 keep the two arcs.
        len = std::min<size_t>(base.size(), 1 + in.byte() % (base.size() + 1));
        std::copy(base.begin(), base.begin() + len, name);
        // The step is -1, 0 or +1. Arcs are unsigned, so 0 less 1 wraps to the largest oid value,
        // and 4294967295 plus 1 goes beyond 32 bits where oid is wider.
        if (len > 0 && (in.byte() & 1))
            name[len - 1] += in.byte() % 3 - 1;
    }
    // The bound on `len` is the size of the callers' arrays, MAX_OID_LEN.
    for (size_t extra = in.byte() % 4; extra > 0 && len < MAX_OID_LEN; --extra)
        name[len++] = in.byte() < 128 ? in.byte() % 8 : in.bits<uint64_t>();
    return len;
}

// Builds a list of one to four requests of one mode on the stack, hands it to answer_requests() in
// a single call, then judges each answer against the table by itself.
void fuzz_request(reader &in)
{
    snmp_agent::served_table &t = served();
    const int modes[] = {MODE_GET, MODE_GETNEXT, MODE_SET_RESERVE1};
    const int mode = modes[in.byte() % 3];
    // One bit for each slot, and the six slots fit in the byte: 0x05 gives a value to slots 0 and
    // 2 alone. Setting them all from the input keeps a run independent of the inputs before it.
    const uint8_t has_value = in.byte();
    for (size_t slot = 0; slot < t.has_value.size(); ++slot)
        t.has_value[slot] = (has_value >> slot) & 1;

    constexpr size_t most = 4;
    netsnmp_variable_list vbs[most] = {};
    netsnmp_request_info requests[most] = {};
    // The names asked are kept apart from the varbinds, because a GETNEXT answer replaces the
    // varbind's name and the checks need both. range_end points into `ends`, which therefore has
    // to outlive the call.
    oid names[most][MAX_OID_LEN], ends[most][MAX_OID_LEN];
    size_t lens[most] = {}, count = 1 + in.byte() % most;
    for (size_t i = 0; i < count; ++i) {
        lens[i] = fuzz_name(in, names[i]);
        snmp_set_var_objid(&vbs[i], names[i], lens[i]);
        if (mode == MODE_SET_RESERVE1) {
            long v = in.bits<long>();
            const u_char tag = tags[in.byte() % (sizeof tags / sizeof tags[0])];
            // Other tags than these three become a NULL value here; fuzz_set() is where the
            // decoder meets the whole list.
            if (tag == ASN_OCTET_STR) {
                size_t n = std::min<size_t>(in.byte(), in.size);
                snmp_set_var_typed_value(&vbs[i], tag, in.data, n);
                in.data += n;
                in.size -= n;
            } else if (tag == ASN_INTEGER || tag == ASN_GAUGE) {
                snmp_set_var_typed_value(&vbs[i], tag, &v, sizeof v);
            } else {
                snmp_set_var_typed_value(&vbs[i], ASN_NULL, nullptr, 0);
            }
        } else {
            // A read goes in with a NULL value. The GETNEXT check below relies on this: a type
            // that is still ASN_NULL means that no answer was given.
            snmp_set_var_typed_value(&vbs[i], ASN_NULL, nullptr, 0);
        }
        requests[i].requestvb = &vbs[i];
        requests[i].inclusive = mode == MODE_GETNEXT && (in.byte() & 1);
        // Without a range end the pointer stays null, which the check below takes as no limit.
        if (mode == MODE_GETNEXT && (in.byte() & 1)) {
            requests[i].range_end_len = fuzz_name(in, ends[i]);
            requests[i].range_end = ends[i];
        }
        // Only the requests in use are linked; the last one's `next` stays null from the
        // initialiser and ends the list.
        if (i > 0)
            requests[i - 1].next = &requests[i];
    }
    netsnmp_agent_request_info info{};
    info.mode = mode;
    snmp_agent::write_path path;
    // Only the first pass of a SET is run here, the one that reserves, so any call of this
    // function is an error.
    path.write = [](const mapping_table_entry *, const char *) -> int {
        fuzz_check(false, "the checks of a SET write nothing");
        return -1;
    };
    snmp_agent::answer_requests(t, 1, path, &info, requests);

    for (size_t i = 0; i < count; ++i) {
        const netsnmp_variable_list &vb = vbs[i];
        // The point the answer names, by a plain search of the index.
        size_t pos = t.index.size();
        // Looks for the name now in the varbind, which after a GETNEXT is the point answered and
        // not the name asked. `pos` stays at the index's size when no point has that name.
        for (size_t k = 0; k < t.index.size(); ++k) {
            const snmp_agent::oid_arcs &o = t.index[k].oid;
            if (o.size() == vb.name_length && std::equal(o.begin(), o.end(), vb.name))
                pos = k;
        }
        const mapping_table_entry *entry =
            pos < t.index.size() ? &t.table->points[t.index[pos].slot]->entry : nullptr;
        // A GET must not reveal a write-only point: it expects noSuchObject, as for a name that is
        // not in the table, even when the slot has a value.
        const bool write_only = entry != nullptr && entry->readWrite == 2;
        const bool readable = entry != nullptr && !write_only && t.has_value[t.index[pos].slot];
        switch (mode) {
        case MODE_GET:
            fuzz_check(snmp_oid_compare(vb.name, vb.name_length, names[i], lens[i]) == 0,
                       "a GET answers under the name asked");
            if (readable)
                fuzz_check(vb.type == snmp_agent::snmp_type_of(entry->northDataType)->asn,
                           "a GET of a readable point answers its value");
            else
                fuzz_check(vb.type == (entry != nullptr && !write_only ? SNMP_NOSUCHINSTANCE
                                                                       : SNMP_NOSUCHOBJECT),
                           "noSuchInstance for a point without a value yet, else noSuchObject");
            break;
        case MODE_GETNEXT: {
            if (vb.type == ASN_NULL) {
                fuzz_check(snmp_oid_compare(vb.name, vb.name_length, names[i], lens[i]) == 0,
                           "an unanswered GETNEXT keeps its name");
                break;
            }
            fuzz_check(readable, "a GETNEXT answers a readable point");
            const int order = snmp_oid_compare(vb.name, vb.name_length, names[i], lens[i]);
            fuzz_check(requests[i].inclusive ? order >= 0 : order > 0,
                       "a GETNEXT answers after the name");
            // The end itself is outside the range: a point whose name equals range_end is a wrong
            // answer.
            fuzz_check(requests[i].range_end == nullptr ||
                           snmp_oid_compare(vb.name, vb.name_length, requests[i].range_end,
                                            requests[i].range_end_len) < 0,
                       "a GETNEXT answers within its range");
            break;
        }
        default:
            // The inequality of the two conditions means exactly one holds: an error with no text
            // kept, or a text kept in parent_data with no error.
            fuzz_check((requests[i].status != SNMP_ERR_NOERROR) !=
                           (requests[i].parent_data != nullptr),
                       "a SET's check gives an error or the text to write");
            break;
        }
        // Freed only now, since the check above reads parent_data. The varbinds themselves are on
        // the stack, so only what hangs off them is released.
        netsnmp_free_all_list_data(requests[i].parent_data);
        snmp_free_var_internals(&vbs[i]);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // A static initialiser runs once, so the log is quieted on the first input only; the comma
    // gives the constant a value.
    static const bool quiet = (fuzz_quiet_log(), true);
    (void)quiet;
    reader in{data, size};
    // The first byte picks the target and the rest is its data: 7 leaves 3 and runs
    // fuzz_request(). An empty input reads as 0 and runs fuzz_set() on zeros.
    switch (in.byte() % 4) {
    case 0: fuzz_set(in); break;
    case 1: fuzz_read(in); break;
    case 2: fuzz_lookup(in); break;
    default: fuzz_request(in); break;
    }
    return 0;
}

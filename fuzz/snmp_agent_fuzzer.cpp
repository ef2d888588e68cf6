// What a manager's request reaches in north-snmp-agent once Net-SNMP has
// parsed it: a SET varbind of any tag and bytes for a point of any data
// type (the decoder), a value of any bits read out (the encoder), and a
// name of any arcs looked up in the identifier index. Neither a crash nor a
// broken answer is allowed: a SET is refused with wrongType or wrongValue
// or gives a text that the refresh reads back in range; a FLOAT or DOUBLE
// reads out as a text that gives the same value back; a lookup lands on
// the right side of the name.
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "oid_index.h"
#include "snmp_types.h"

namespace svc = north::service;

namespace
{

constexpr u_char tags[] = {ASN_INTEGER,   ASN_GAUGE,      ASN_COUNTER64,   ASN_OCTET_STR,
                           ASN_OBJECT_ID, ASN_NULL,       ASN_IPADDRESS,   ASN_TIMETICKS,
                           ASN_COUNTER,   ASN_OPAQUE_U64, ASN_OPAQUE_FLOAT};

struct reader {
    const uint8_t *data;
    size_t size;
    uint8_t byte() { return size > 0 ? (--size, *data++) : 0; }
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

const snmp_agent::oid_index &index_of_points()
{
    static const snmp_agent::oid_index index = [] {
        snmp_agent::oid_index built;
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

void fuzz_set(reader &in)
{
    const int32_t code = 1 + in.byte() % 14;
    const snmp_agent::snmp_type &type = *snmp_agent::snmp_type_of(code);
    const svc::data_type &row = *svc::data_type_of(code);
    const u_char tag = tags[in.byte() % (sizeof tags / sizeof tags[0])];

    mapping_table_entry entry{};
    entry.northDataType = code;
    char cell[300] = "";
    if (code == NORTH_TYPE_STRING && (in.byte() & 1)) {
        entry.value[0].text = cell; // a refreshed text point: its cells bound a write
        entry.valueLen = in.byte();
    }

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
        size_t len = in.byte();
        len = len < in.size ? len : in.size;
        rc = snmp_set_var_typed_value(&vb, tag, in.data, len);
        in.data += len;
        in.size -= len;
    }
    if (rc != 0)
        return; // Net-SNMP refused to build such a varbind; no manager can send it

    std::string text;
    int err = snmp_agent::decode_value(type, entry, &vb, text);
    snmp_free_var_internals(&vb);
    fuzz_check(err == SNMP_ERR_NOERROR || err == SNMP_ERR_WRONGTYPE || err == SNMP_ERR_WRONGVALUE,
               "a SET is written, or refused with wrongType or wrongValue");
    if (err != SNMP_ERR_NOERROR)
        return;
    switch (row.kind) {
    case svc::type_kind::text:
        fuzz_check(text.size() <= 255 && text.find('\0') == std::string::npos,
                   "a STRING write is a text of at most 255 bytes");
        fuzz_check(entry.value[0].text == nullptr || text.size() <= entry.valueLen,
                   "a STRING write fits the point's cells");
        break;
    case svc::type_kind::real: {
        char *end = nullptr;
        double back = std::strtod(text.c_str(), &end);
        fuzz_check(*end == '\0' && std::isfinite(back), "a real write is a finite number text");
        fuzz_check(code != NORTH_TYPE_FLOAT || std::fabs(back) <= FLT_MAX,
                   "a FLOAT write stays in float range");
        break;
    }
    default: {
        char *end = nullptr;
        long long back = std::strtoll(text.c_str(), &end, 10);
        fuzz_check(*end == '\0' && back >= row.min && back <= row.max,
                   "an integer write reads back in its type's range");
    }
    }
}

void fuzz_read(reader &in)
{
    const int32_t code = 1 + in.byte() % 14;
    const snmp_agent::snmp_type &type = *snmp_agent::snmp_type_of(code);
    svc::point_value value;
    const uint64_t bits = in.bits<uint64_t>();
    value.integer = static_cast<int64_t>(bits);
    if (svc::data_type_of(code)->kind == svc::type_kind::real) {
        value.form = svc::point_value::shape::real;
        if (code == NORTH_TYPE_FLOAT) {
            float f;
            uint32_t low = static_cast<uint32_t>(bits);
            std::memcpy(&f, &low, sizeof f);
            value.real = f; // a FLOAT cell reads as its float, widened
        } else {
            std::memcpy(&value.real, &bits, sizeof value.real);
        }
    } else if (code == NORTH_TYPE_STRING) {
        value.form = svc::point_value::shape::text;
        value.text.assign(reinterpret_cast<const char *>(in.data), in.size);
    }
    netsnmp_variable_list vb{};
    snmp_agent::encode_value(type, value, &vb);
    fuzz_check(vb.type == type.asn, "the varbind carries the row's tag");
    if (value.form == svc::point_value::shape::real && std::isfinite(value.real)) {
        std::string text(reinterpret_cast<const char *>(vb.val.string), vb.val_len);
        double back = std::strtod(text.c_str(), nullptr);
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
    uint32_t arcs[snmp_agent::max_oid_arcs + 1];
    size_t len = in.byte() % (snmp_agent::max_oid_arcs + 2);
    for (size_t i = 0; i < len; ++i)
        arcs[i] = in.byte() < 128 ? in.byte() % 8 : in.bits<uint32_t>();
    auto cmp = [&](size_t pos) {
        const snmp_agent::oid_arcs &o = index[pos].oid;
        return snmp_agent::compare_oid(o.data(), o.size(), arcs, len);
    };
    const bool inclusive = in.byte() & 1;
    size_t next = index.next(arcs, len, inclusive);
    fuzz_check(next == index.size() || (inclusive ? cmp(next) >= 0 : cmp(next) > 0),
               "the next point is after the name");
    fuzz_check(next == 0 || (inclusive ? cmp(next - 1) < 0 : cmp(next - 1) <= 0),
               "no point between the name and the next one");
    size_t found = index.find(arcs, len);
    fuzz_check(found == index.size() || cmp(found) == 0, "find lands on the name only");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool quiet = (fuzz_quiet_log(), true);
    (void)quiet;
    reader in{data, size};
    switch (in.byte() % 3) {
    case 0: fuzz_set(in); break;
    case 1: fuzz_read(in); break;
    default: fuzz_lookup(in); break;
    }
    return 0;
}

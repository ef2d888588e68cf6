#include "snmp_types.h"

#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace snmp_agent
{

namespace svc = north::service;

namespace
{

constexpr snmp_type rows[] = {
    {NORTH_TYPE_BIT, ASN_INTEGER, snmp_form::integer32, "INTEGER (0..1)"},
    {NORTH_TYPE_BYTE, ASN_GAUGE, snmp_form::gauge32, "Gauge32 (0..255)"},
    {NORTH_TYPE_SINT, ASN_INTEGER, snmp_form::integer32, "Integer32 (-128..127)"},
    {NORTH_TYPE_WORD, ASN_GAUGE, snmp_form::gauge32, "Gauge32 (0..65535)"},
    {NORTH_TYPE_INT, ASN_INTEGER, snmp_form::integer32, "Integer32 (-32768..32767)"},
    {NORTH_TYPE_DWORD, ASN_GAUGE, snmp_form::gauge32, "Gauge32"},
    {NORTH_TYPE_DINT, ASN_INTEGER, snmp_form::integer32, "Integer32"},
    {NORTH_TYPE_FLOAT, ASN_OCTET_STR, snmp_form::number_text, "OCTET STRING (decimal text)"},
    {NORTH_TYPE_STRING, ASN_OCTET_STR, snmp_form::octets, "OCTET STRING (SIZE (0..255))"},
    {NORTH_TYPE_BCD, ASN_GAUGE, snmp_form::gauge32, "Gauge32 (0..9999)"},
    {NORTH_TYPE_ULONG, ASN_COUNTER64, snmp_form::counter64, "Counter64 (set: also decimal text)"},
    {NORTH_TYPE_LONG, ASN_OCTET_STR, snmp_form::number_text, "OCTET STRING (decimal text)"},
    {NORTH_TYPE_DOUBLE, ASN_OCTET_STR, snmp_form::number_text, "OCTET STRING (decimal text)"},
    {NORTH_TYPE_BCD32, ASN_GAUGE, snmp_form::gauge32, "Gauge32 (0..99999999)"},
};
static_assert(svc::one_row_per_type(rows), "a row per type of NORTH_DATA_TYPES, in code order");

void set_text(netsnmp_variable_list *vb, const std::string &text)
{
    snmp_set_var_typed_value(vb, ASN_OCTET_STR, text.data(), text.size());
}

// The bytes of an OCTET STRING varbind as text; false when it holds a NUL,
// which no published text can carry.
bool octets_text(const netsnmp_variable_list *vb, std::string &out)
{
    // The length comes from val_len because an OCTET STRING is counted, not ended by a NUL.
    out.assign(reinterpret_cast<const char *>(vb->val.string), vb->val_len);
    return out.find('\0') == std::string::npos;
}

// Text that strtoll / strtod read whole: no blanks around, nothing after.
bool whole_integer(const std::string &text, int64_t &out)
{
    // strtoll skips leading blanks by itself, and for an empty text it would leave `end` on the
    // terminator, which the test below would take as a good 0.
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0])))
        return false;
    char *end = nullptr;
    // strtoll sets errno on overflow but never clears it, so an old error would refuse a good
    // number. With it cleared, 9223372036854775808 is refused as out of range.
    errno = 0;
    long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0')
        return false;
    out = v;
    return true;
}

bool whole_unsigned(const std::string &text, uint64_t &out)
{
    if (text.empty() || text[0] < '0' || text[0] > '9')
        return false; // strtoull would take a sign and wrap a negative
    char *end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0')
        return false;
    out = v;
    return true;
}

bool whole_real(const std::string &text, double &out)
{
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0])))
        return false;
    char *end = nullptr;
    errno = 0;
    double v = std::strtod(text.c_str(), &end);
    // "inf" is taken (value_text() decides what a point holds); a number
    // beyond the double's range, which strtod makes an infinity, is not.
    if (*end != '\0' || (std::isinf(v) && errno == ERANGE))
        return false;
    out = v;
    return true;
}

} // namespace

const snmp_type *snmp_type_of(int32_t code)
{
    if (code < 1 || code > NORTH_DATA_TYPE_COUNT)
        return nullptr;
    return &rows[code - 1];
}

const snmp_type *snmp_type_rows(size_t *count)
{
    *count = sizeof rows / sizeof rows[0];
    return rows;
}

std::string real_text(double value, bool single)
{
    // The fewest significant digits that read back exactly; 9 always do for
    // a float, 17 for a double.
    char buffer[40];
    // The float 0.1 widens to 0.10000000149..., prints as 0.1 with 6 digits and narrows back to
    // the same float, so the loop ends at once. The double 0.30000000000000004 needs all 17
    // digits, since 15 and 16 both print 0.3. A NaN never equals itself, so non-finite values
    // leave after the first print.
    for (int digits = single ? 6 : 15;; ++digits) {
        std::snprintf(buffer, sizeof buffer, "%.*g", digits, value);
        if (digits >= (single ? 9 : 17) || !std::isfinite(value))
            break;
        double back = std::strtod(buffer, nullptr);
        if (single ? static_cast<float>(back) == static_cast<float>(value) : back == value)
            break;
    }
    return buffer;
}

void encode_value(const snmp_type &type, const svc::point_value &value, netsnmp_variable_list *vb)
{
    switch (type.form) {
    case snmp_form::integer32: {
        long v = static_cast<long>(value.integer);
        if (type.code == NORTH_TYPE_BIT)
            v = value.integer != 0;
        snmp_set_var_typed_value(vb, ASN_INTEGER, &v, sizeof v);
        break;
    }
    case snmp_form::gauge32: {
        // Narrowing to 32 bits first keeps a negative integer from filling the upper half of a
        // 64-bit u_long: -1 goes out as 4294967295.
        u_long v = static_cast<uint32_t>(value.integer);
        snmp_set_var_typed_value(vb, ASN_GAUGE, &v, sizeof v);
        break;
    }
    case snmp_form::counter64: {
        // ULONG's 64 bits travel in the signed uniform form.
        const auto bits = static_cast<uint64_t>(value.integer);
        struct counter64 c;
        // Each half holds 32 bits even where u_long is wider. An integer of -1 gives two halves of
        // 0xffffffff, which is 18446744073709551615.
        c.high = static_cast<u_long>(bits >> 32);
        c.low = static_cast<u_long>(bits & 0xffffffffu);
        snmp_set_var_typed_value(vb, ASN_COUNTER64, &c, sizeof c);
        break;
    }
    case snmp_form::number_text:
        if (value.form == svc::point_value::shape::real) {
            set_text(vb, real_text(value.real, type.code == NORTH_TYPE_FLOAT));
        } else {
            // The longest text, -9223372036854775808, takes 20 characters and the terminator.
            char buffer[24];
            std::snprintf(buffer, sizeof buffer, "%" PRId64, value.integer);
            set_text(vb, buffer);
        }
        break;
    case snmp_form::octets: set_text(vb, value.text); break;
    }
}

int decode_value(const snmp_type &type, const netsnmp_variable_list *vb, std::string &text)
{
    const svc::data_type *row = svc::data_type_of(type.code);
    if (row == nullptr)
        return SNMP_ERR_NOTWRITABLE;
    // Net-SNMP's snmpset cannot send a Counter64, so ULONG takes its
    // decimal text as well.
    const bool ulong_text = type.form == snmp_form::counter64 && vb->type == ASN_OCTET_STR;
    if (vb->type != type.asn && !ulong_text)
        return SNMP_ERR_WRONGTYPE;
    svc::point_value value;
    std::string given;
    switch (type.form) {
    case snmp_form::integer32: value.integer = *vb->val.integer; break;
    case snmp_form::gauge32: value.integer = static_cast<int64_t>(*vb->val.integer); break;
    case snmp_form::counter64:
        if (ulong_text) {
            uint64_t bits = 0;
            if (!octets_text(vb, given) || !whole_unsigned(given, bits))
                return SNMP_ERR_WRONGVALUE;
            value.integer = static_cast<int64_t>(bits);
            break;
        }
        value.integer = static_cast<int64_t>((uint64_t(vb->val.counter64->high) << 32) |
                                             (vb->val.counter64->low & 0xffffffffu));
        break;
    case snmp_form::number_text:
        if (!octets_text(vb, given))
            return SNMP_ERR_WRONGVALUE;
        if (row->kind == svc::type_kind::real) {
            value.form = svc::point_value::shape::real;
            if (!whole_real(given, value.real))
                return SNMP_ERR_WRONGVALUE;
        } else if (!whole_integer(given, value.integer)) {
            return SNMP_ERR_WRONGVALUE;
        }
        break;
    case snmp_form::octets: {
        value.form = svc::point_value::shape::text;
        // The point's text cells grow to take it (serve_table()).
        if (!octets_text(vb, value.text) || value.text.size() > max_text_bytes)
            return SNMP_ERR_WRONGVALUE;
        break;
    }
    }
    return svc::value_text(*row, value, text) == 0 ? SNMP_ERR_NOERROR : SNMP_ERR_WRONGVALUE;
}

} // namespace snmp_agent

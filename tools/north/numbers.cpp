/*
 * Builds warning texts for numbers in a point's JSON object that the parser altered on the way in
 * or that fall outside what the protocol allows. number_warnings walks the key tables after the
 * parse, common rows first, then the protocol's own rows and custom keys, and ends with a check of
 * Modbus addresses, an SNMP object identifier or an IEC 61850 reference. The helpers append to one
 * shared vector and leave the JSON and the record unchanged, so one point can collect several
 * warnings.
 */
#include "numbers.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace north::tool
{

namespace
{

// A JSON number key of `object` that the parser read: it keeps the low 32
// bits of an integer and reads a real as 0.
// `range`: what the protocol's standard allows, when the table gives it.
void check_number(const char *key, const config::number_range *range, const json_t *object,
                  std::vector<std::string> &out)
{
    // A missing key gives a null pointer, for which both type tests below are false, so it ends in
    // the silent return.
    const json_t *value = json_object_get(object, key);
    const std::string name = key;
    std::int64_t read;
    if (json_is_real(value)) {
        char text[64];
        // Seventeen significant digits tell any two doubles apart, though the text can be longer
        // than the one in the JSON: 0.1 shows as 0.10000000000000001.
        std::snprintf(text, sizeof text, "%.17g", json_real_value(value));
        out.push_back(name + " " + text + " is a real, which the parser reads as 0; write " +
                      "an integer");
        // The range test still runs on this 0, so 1.5 under a range that starts at 1 yields two
        // warnings.
        read = 0;
    } else if (json_is_integer(value)) {
        const json_int_t given = json_integer_value(value);
        read = config::low32(value);
        if (given != read)
            out.push_back(name + " " + std::to_string(given) +
                          " does not fit 32 bits; the parser keeps the low 32 and reads " +
                          std::to_string(read));
    } else {
        return; // the parser refused it
    }
    // Tests the value the parser kept, not the one written: 4294967297 is 2^32 + 1 and is read as
    // 1, so it passes a range of 1..10 with only the 32-bit warning.
    if (range != nullptr && (read < range->low || read > range->high))
        out.push_back(name + " " + std::to_string(read) + " lies outside " +
                      std::to_string(range->low) + ".." + std::to_string(range->high) + ", " +
                      range->standard);
}

// The number rows of a key table that the parser read into `record`.
void check_number_rows(const json_t *object, span<const config::key_row> rows, const void *record,
                       std::vector<std::string> &out)
{
    // A row's `when` decides from the parsed structure whether the key applies, so `record` must
    // be the structure these rows describe, already filled. A row without `when` always applies.
    for (const config::key_row &row : rows)
        if (row.how == config::store_as::number && row.key != nullptr &&
            (row.when == nullptr || row.when(record)))
            check_number(row.key, row.range, object, out);
}

// Modbus: an address text is a type digit and a one-based number. The
// parser reads the number as atoi() does, so "4-5" is -5 and "4x" 0, then
// counts from 0. The Modbus Application Protocol addresses 65536 registers
// or bits per table: 1..65536 one-based.
void check_modbus_address(const json_t *object, const char *key, std::vector<std::string> &out)
{
    const char *text = json_string_value(json_object_get(object, key));
    if (text == nullptr || text[0] == '\0')
        return;
    const std::string shown = std::string(key) + " \"" + text + "\"";
    const char *number = text + 1;
    // A lone type digit such as "4" leaves an empty number, which counts as not all digits and is
    // reported as read 0, zero-based -1.
    bool digits = *number != '\0';
    for (const char *p = number; *p != '\0'; ++p)
        digits = digits && *p >= '0' && *p <= '9';
    // strtoll() sets errno on overflow but does not clear it on success, so an old ERANGE would
    // make a good address look too long.
    errno = 0;
    const long long value = std::strtoll(number, nullptr, 10);
    const bool too_long = errno == ERANGE;
    if (!digits)
        out.push_back(shown + ": the address number is not all digits; the parser reads " +
                      std::to_string(std::atoi(number)) + " (zero-based " +
                      std::to_string(static_cast<long long>(std::atoi(number)) - 1) + ")");
    else if (too_long || value < 1 || value > 65536)
        out.push_back(shown + ": address " +
                      (too_long ? std::string("beyond 64 bits") : std::to_string(value)) +
                      " lies outside 1..65536, the addresses of one Modbus table (Modbus "
                      "Application Protocol, 16-bit addresses)");
    // Separate from the chain above, so a startMapAddr of "5x" gets both warnings. The early
    // return for empty text matters here too: strchr() would match a terminating NUL.
    if (std::strcmp(key, "startMapAddr") == 0 && std::strchr("0134", text[0]) == nullptr)
        out.push_back(shown + ": type digit '" + std::string(1, text[0]) +
                      "' is none of 0 (coils), 1 (inputs), 3 (input registers), 4 (holding "
                      "registers)");
}

// SNMP (RFC 2578): an object identifier is at most 128 arcs, each 0 to
// 4294967295; the first is 0, 1 or 2 (ITU-T X.660).
void check_oid(const char *oid, std::vector<std::string> &out)
{
    if (oid == nullptr)
        return;
    const std::string shown = std::string("oid \"") + oid + "\"";
    std::size_t arcs = 0;
    const char *p = oid[0] == '.' ? oid + 1 : oid;
    // Each turn consumes one arc and the dot after it. `arcs` counts the finished ones, so
    // messages name the current arc as arcs + 1.
    for (;;) {
        const char *start = p;
        while (*p >= '0' && *p <= '9')
            ++p;
        // Catches empty arcs as well as stray characters: "1..3" fails at arc 2, "1.3." at arc 3
        // and an empty text at arc 1.
        if (p == start || (*p != '.' && *p != '\0')) {
            out.push_back(shown + ": arc " + std::to_string(arcs + 1) +
                          " is not a number (RFC 2578 object identifiers are numbers joined by .)");
            return;
        }
        errno = 0;
        const unsigned long long arc = std::strtoull(start, nullptr, 10);
        if (errno == ERANGE || arc > 4294967295ULL) {
            out.push_back(shown + ": arc " + std::to_string(arcs + 1) + " lies outside " +
                          "0..4294967295, RFC 2578");
            return;
        }
        // Unlike the two errors above, this one does not end the walk, so later arcs are still
        // checked.
        if (arcs == 0 && arc > 2)
            out.push_back(shown + ": the first arc is 0, 1 or 2 (ITU-T X.660)");
        ++arcs;
        if (*p == '\0')
            break;
        ++p;
    }
    if (arcs > 128)
        out.push_back(shown + ": " + std::to_string(arcs) + " arcs, more than the 128 of RFC 2578");
}

// IEC 61850-7-2: a data-attribute reference is LDName/LNName.DO.DA, the
// logical device name at most 64 characters.
void check_reference(const char *ref, std::vector<std::string> &out)
{
    if (ref == nullptr)
        return;
    const char *slash = std::strchr(ref, '/');
    // The search starts at the slash, so a dot inside the logical device name is not taken for the
    // one after LN.
    const char *dot = slash != nullptr ? std::strchr(slash, '.') : nullptr;
    const std::string shown = std::string("daRef \"") + ref + "\"";
    if (slash == nullptr || slash == ref || dot == nullptr || dot == slash + 1 || dot[1] == '\0')
        out.push_back(shown + " is no reference LD/LN.DO[.DA] of IEC 61850-7-2");
    else if (slash - ref > 64)
        out.push_back(shown + ": the logical device name is longer than the 64 characters of "
                              "IEC 61850-7-2");
}

} // namespace

std::vector<std::string> number_warnings(const protocol &kind, const json_t *object,
                                         const mapping_table_entry &entry, const void *record)
{
    std::vector<std::string> out;
    check_number_rows(object, config::common_rows(), &entry, out);
    // Without a record, the `when` tests of the protocol's rows and the casts below would have
    // nothing to read, so the common keys are all that is checked.
    if (record == nullptr)
        return out;
    check_number_rows(object, kind.rows, record, out);
    for (const config::custom_key &key : kind.custom_keys)
        if (key.type == config::key_type::number)
            check_number(key.key, key.range, object, out);
    // The casts rely on `record` having been filled for this same kind; a mismatched pair would be
    // read with the wrong layout.
    switch (kind.kind) {
    case NORTH_PROTO_MODBUS_SLAVE:
        check_modbus_address(object, "startMapAddr", out);
        check_modbus_address(object, "endMapAddr", out);
        break;
    case NORTH_PROTO_SNMP_AGENT:
        check_oid(static_cast<const snmp_agent_args *>(record)->oid, out);
        break;
    case NORTH_PROTO_IEC61850_SERVER:
        check_reference(static_cast<const iec61850_server_args *>(record)->daRef, out);
        break;
    default: break;
    }
    return out;
}

} // namespace north::tool

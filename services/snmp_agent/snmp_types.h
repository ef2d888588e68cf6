/*
 * The SNMP form of each data type: one table with a row per northDataType
 * code, read by one encoder (a point's value into a varbind) and one
 * decoder (a SET varbind into the value that the write hook publishes).
 *
 *   BIT                         INTEGER 0 or 1
 *   SINT, INT, DINT             Integer32
 *   BYTE, WORD, DWORD, BCD,     Gauge32 (BCD and BCD32 as their decimal
 *   BCD32                       value: BCD 1234 reads 1234)
 *   ULONG                       Counter64
 *   LONG, FLOAT, DOUBLE         OCTET STRING holding the decimal text
 *   STRING                      OCTET STRING
 *
 * LONG, FLOAT and DOUBLE travel as text because SNMP has no standard type
 * for them: Integer32 is too narrow, Counter64 has no sign, and Net-SNMP's
 * Opaque Float, Double and Integer64 are a draft extension that other
 * managers show as raw Opaque bytes. Every manager shows a decimal text as
 * it stands (UCD-SNMP-MIB's laLoad does the same for load averages).
 * FLOAT and DOUBLE read as the shortest text that gives the same value
 * back (21.5, 0.1), LONG in plain decimal. A SET sends the row's type;
 * ULONG also takes its decimal text, since Net-SNMP's snmpset (and many
 * a script) cannot send a Counter64. A BCD number that is no BCD value is
 * not encoded at all: the point answers noSuchInstance (request.cpp).
 */
#ifndef NORTH_SNMP_AGENT_SNMP_TYPES_H
#define NORTH_SNMP_AGENT_SNMP_TYPES_H

#include "netsnmp.h"

#include <string>

#include "north_service.h"

namespace snmp_agent
{

/** How a row's value is carried in a varbind. */
enum class snmp_form {
    integer32,   /**< INTEGER / Integer32 */
    gauge32,     /**< Gauge32 (Unsigned32) */
    counter64,   /**< Counter64, all 64 bits unsigned */
    number_text, /**< OCTET STRING with the decimal text */
    octets       /**< OCTET STRING with the text itself */
};

struct snmp_type {
    int32_t code;       /**< NORTH_TYPE_* */
    u_char asn;         /**< the varbind's ASN.1 tag */
    snmp_form form;     /**< how the value is carried */
    const char *syntax; /**< the SMI name, for --help and logs */
};

/** The row of `code`, or nullptr for a code outside 1 to NORTH_DATA_TYPE_COUNT. */
const snmp_type *snmp_type_of(int32_t code);

/** All rows, in code order (NORTH_DATA_TYPE_COUNT of them). */
const snmp_type *snmp_type_rows(size_t *count);

/** Puts `value` of a point of type `code` into `vb` (its name unchanged). */
void encode_value(const snmp_type &type, const north::service::point_value &value,
                  netsnmp_variable_list *vb);

/** The longest text served and set: DisplayString's limit (RFC 2579). */
constexpr size_t max_text_bytes = 255;

/**
 * The text that a SET of `vb` publishes for a point of `type`, or the
 * SNMP error that refuses it: SNMP_ERR_WRONGTYPE when the varbind's tag is
 * not the row's, SNMP_ERR_WRONGVALUE when the value is out of the data
 * type's range, a number text does not read whole, or a text is longer
 * than max_text_bytes or holds a NUL.
 * @return SNMP_ERR_NOERROR with `text` set, or the error
 */
int decode_value(const snmp_type &type, const netsnmp_variable_list *vb, std::string &text);

/** Shortest decimal text of `value` that reads back as the same float / double. */
std::string real_text(double value, bool single);

} // namespace snmp_agent

#endif

// The protocol table: one row per kind, in kind order, with the keys each
// kind's parser reads. Kinds whose parser only reads keys are a row and a
// key table here; the others name their parser, written as code in the
// kind's own source file, and list the keys it reads for tools.
#include "config/protocols.h"

#include <cstddef>

namespace north::config
{

namespace
{

// Gives a typed view of the record a row condition receives. Nothing checks the type, so Record
// must be the one whose offsets fill the table that uses the condition.
template <typename Record> const Record &record_of(const void *record)
{
    return *static_cast<const Record *>(record);
}

// Both IEC servers read "transformType" and, for the transformation that
// takes the bits startBit..endBit of the value, those two keys.
constexpr std::int32_t transform_bit_range = 3;

// A template because the two records need not hold transformType at the same offset; an
// instantiation is a plain function whose address fits key_row::when. The transformType row has to
// come first.
template <typename Record> bool bit_range(const void *record)
{
    return record_of<Record>(record).transformType == transform_bit_range;
}

enum class transform_key { type, start_bit, end_bit };

// Builds one transformation row for either IEC record: keys, labels and conditions are shared,
// while the offsets come from Record. With transformType 3 both bit keys are required and a
// missing one fails the parse; with 2 neither is looked up.
template <typename Record> constexpr key_row transform_row(transform_key key)
{
    switch (key) {
    case transform_key::type:
        return number_row("transformType", offsetof(Record, transformType), "    transformType ")
            .noted("Value transformation; 3 is the bit range startBit..endBit");
    case transform_key::start_bit:
        return number_row("startBit", offsetof(Record, startBit), "    startBit ")
            .only_when(bit_range<Record>)
            .noted("First bit of the bit range (transformType 3)");
    case transform_key::end_bit: break;
    }
    return number_row("endBit", offsetof(Record, endBit), "    endBit ")
        .only_when(bit_range<Record>)
        .noted("Last bit of the bit range (transformType 3)");
}

/* kind 1, Modbus slave ------------------------------------------------- */

constexpr custom_key modbus_keys[] = {
    {"startMapAddr", key_type::text,
     "First address: the address type byte, then the one-based number (400001 is holding "
     "register 0)"},
    {"endMapAddr", key_type::text, "Last address, in the same form; its type byte is not examined"},
};

constexpr record_field modbus_fields[] = {
    {"function", offsetof(modbus_slave_args, function)},
    {"startMapAddrText", offsetof(modbus_slave_args, startMapAddrText), true},
    {"startMapAddr", offsetof(modbus_slave_args, startMapAddr)},
    {"endMapAddr", offsetof(modbus_slave_args, endMapAddr)},
};

// Places of the function code and the two zero-based addresses that parse_modbus_slave_args()
// stores. The texts 400001 and 400010 leave 0 and 9 here: the leading 4 is dropped, then one is
// subtracted from 1 and from 10.
constexpr range_fields modbus_range = {offsetof(modbus_slave_args, function),
                                       offsetof(modbus_slave_args, startMapAddr),
                                       offsetof(modbus_slave_args, endMapAddr)};

// Only the start address keeps its text in the record; the parser converts the end address
// straight from the JSON string.
constexpr text_field modbus_texts[] = {
    {"startMapAddrText", offsetof(modbus_slave_args, startMapAddrText),
     sizeof(modbus_slave_args::startMapAddrText)},
};

/* kind 2, IEC 60870-5 server ------------------------------------------- */

// IEC 60870-5-101/104: the common address of ASDU has two octets (0 is not
// used, 65535 is the global address); the information object address
// three; the type identification one (0 is not defined).
constexpr number_range iec_common_address = {
    1, 65534, "the common address of ASDU of IEC 60870-5-104 (two octets, 65535 is global)"};
constexpr number_range iec_object_address = {
    1, 16777215, "the information object address of IEC 60870-5-104 (three octets)"};
constexpr number_range iec_type_id = {1, 255,
                                      "the type identification of IEC 60870-5-101 (one octet)"};

constexpr key_row iec_rows[] = {
    number_row("asduAddr", offsetof(iec_server_args, asduAddr), "    asduAddr ")
        .noted("Common address of the ASDU")
        .ranged(&iec_common_address),
    number_row("typeId", offsetof(iec_server_args, typeId), "    typeId ")
        .noted("Type identification of the ASDU that carries the point")
        .ranged(&iec_type_id),
    number_row("startIOA", offsetof(iec_server_args, startIOA), "    startIOA ")
        .noted("Information object address")
        .ranged(&iec_object_address),
    transform_row<iec_server_args>(transform_key::type),
    transform_row<iec_server_args>(transform_key::start_bit),
    transform_row<iec_server_args>(transform_key::end_bit),
};

// Read in order, startIOA 100 and asduAddr 1 come out as IOA 100 of common address 1. The spaces
// belong to the label texts, so they must stay when a label is changed.
constexpr address_part iec_address[] = {
    {"IOA ", offsetof(iec_server_args, startIOA)},
    {" of common address ", offsetof(iec_server_args, asduAddr)},
};

/* kind 3, OPC UA server ------------------------------------------------ */

constexpr custom_key opcua_keys[] = {
    {"nodeId", key_type::text, "Node id such as ns=2;i=850 or ns=2;s=Pump"},
};

constexpr record_field opcua_fields[] = {
    {"nodeId", offsetof(opcua_server_args, nodeId), true},
    {"nsIndex", offsetof(opcua_server_args, nsIndex)},
    {"idType", offsetof(opcua_server_args, idType)},
    {"numericId", offsetof(opcua_server_args, numericId)},
    {"stringId", offsetof(opcua_server_args, stringId), true},
};

// The true goes with a char-array field. It points at the whole node id, which is stored even when
// prase_nodeId() finds no semicolon to split at.
constexpr address_part opcua_address[] = {{"node id ", offsetof(opcua_server_args, nodeId), true}};

// The sizes follow the declarations through sizeof. stringId is written only when idType is 0 and
// the node id has a semicolon; otherwise it keeps its earlier contents.
constexpr text_field opcua_texts[] = {
    {"nodeId", offsetof(opcua_server_args, nodeId), sizeof(opcua_server_args::nodeId)},
    {"stringId", offsetof(opcua_server_args, stringId), sizeof(opcua_server_args::stringId)},
};

/* kind 4, SL651 telemetry station -------------------------------------- */

constexpr custom_key sl651_keys[] = {
    {"identifi", key_type::text, "SL651 element name", &sl651_elements, true},
};

constexpr record_field sl651_fields[] = {{"identifi", offsetof(sl651_args, identifi)}};

/* kind 5, HJ212 client ------------------------------------------------- */

// This parser's error lines name the bare key, with no prefix.
constexpr key_row hj212_rows[] = {
    copy_row("encode", offsetof(hj212_client_args, encode), sizeof(hj212_client_args::encode),
             "    encode:")
        .with_prefix("")
        .noted("HJ212 code of the point"),
    copy_row("block", offsetof(hj212_client_args, block), sizeof(hj212_client_args::block),
             "    block:")
        .with_prefix("")
        .noted("HJ212 block of the point"),
};

/* kind 6, BACnet server ------------------------------------------------ */

// ASHRAE 135 (BACnet): an object identifier holds a 22-bit instance, and
// 4194303 stands for an uninitialised one.
constexpr number_range bacnet_instance = {
    0, 4194302, "the object instance of ASHRAE 135 (22 bits, 4194303 means none)"};

// Both keys are checked before the name is looked up.
constexpr custom_key bacnet_keys[] = {
    {"objectType", key_type::text, "BACnet object type", &bacnet_object_types, true},
    {"objectInstance", key_type::number, "BACnet object instance", nullptr, false,
     &bacnet_instance},
};

constexpr record_field bacnet_fields[] = {
    {"objectType", offsetof(bacnet_server_args, objectType)},
    {"objectInstance", offsetof(bacnet_server_args, objectInstance)},
};

// objectType is stored as a code, so its part carries the name table as well; the false is spelled
// out to reach that fourth member. objectInstance has no table and stays a number.
constexpr address_part bacnet_address[] = {
    {"object ", offsetof(bacnet_server_args, objectType), false, &bacnet_object_types},
    {" ", offsetof(bacnet_server_args, objectInstance)},
};

/* kind 7, DNP3 --------------------------------------------------------- */

// IEEE 1815 (DNP3): point indexes of the two-octet qualifiers.
constexpr number_range dnp3_index = {0, 65535,
                                     "the point index of IEEE 1815 (two-octet qualifiers)"};

// "addr" is stored without an echo line.
constexpr key_row dnp3_rows[] = {
    number_row("addrType", offsetof(dnp3_args, addrType), "    addrType ")
        .noted("DNP3 address type"),
    number_row("addr", offsetof(dnp3_args, addr), nullptr)
        .noted("DNP3 address")
        .ranged(&dnp3_index),
};

constexpr address_part dnp3_address[] = {
    {"address ", offsetof(dnp3_args, addr)},
    {" of type ", offsetof(dnp3_args, addrType)},
};

/* kind 9, IEC 61850 server --------------------------------------------- */

bool in_data_set(const void *record)
{
    // Any non-zero stored value counts, negative ones included. A JSON real such as 1.0 is stored
    // as 0, so it switches dataSetName off.
    return record_of<iec61850_server_args>(record).addDataSet != 0;
}

// Works on the daRef already stored, including any cut made by the copy. get_doRef_by_addr() is
// given no size and may write as many bytes as the text in daRef takes, so doRef must be at least
// as large. LD0/MMXU1.TotW has only one dot and is copied whole.
void derive_do_ref(void *record)
{
    auto *args = static_cast<iec61850_server_args *>(record);
    get_doRef_by_addr(args->daRef, args->doRef);
}

constexpr key_row iec61850_rows[] = {
    code_row("cdcType", offsetof(iec61850_server_args, cdcType), prase_cdcType, "    cdcType ")
        .echoing_code()
        .noted("IEC 61850-7-3 common data class; another name reads as class 0")
        .named(&iec61850_cdc_types),
    copy_row("daRef", offsetof(iec61850_server_args, daRef), sizeof(iec61850_server_args::daRef),
             "  daRef ")
        .noted("Data-attribute reference, e.g. LD0/MMXU1.TotW.mag.f"),
    derived_row(offsetof(iec61850_server_args, doRef), derive_do_ref, "    doRef ")
        .as_field("doRef"),
    number_row("addDataSet", offsetof(iec61850_server_args, addDataSet), "    addDataSet ")
        .noted("Non-zero: the point joins the data set dataSetName"),
    copy_row("dataSetName", offsetof(iec61850_server_args, dataSetName),
             sizeof(iec61850_server_args::dataSetName), "  dataSetName:")
        .only_when(in_data_set)
        .noted("Data set of the point (addDataSet non-zero)"),
    transform_row<iec61850_server_args>(transform_key::type),
    transform_row<iec61850_server_args>(transform_key::start_bit),
    transform_row<iec61850_server_args>(transform_key::end_bit),
};

constexpr address_part iec61850_address[] = {
    {"reference ", offsetof(iec61850_server_args, daRef), true},
};

// The reference the parser derives; the copy rows give the other texts.
constexpr text_field iec61850_texts[] = {
    {"doRef", offsetof(iec61850_server_args, doRef), sizeof(iec61850_server_args::doRef)},
};

/* kind 10, SNMP agent -------------------------------------------------- */

// An identifier without '.' is logged but keeps the point: index -1.
void derive_index(void *record)
{
    auto *args = static_cast<snmp_agent_args *>(record);
    args->index = get_oid_index(args->oid);
}

constexpr key_row snmp_rows[] = {
    copy_row("oid", offsetof(snmp_agent_args, oid), sizeof(snmp_agent_args::oid), "  oid ")
        .noted("Object identifier; its last arc is the point's index"),
    derived_row(offsetof(snmp_agent_args, index), derive_index, nullptr).as_field("index"),
};

constexpr address_part snmp_address[] = {{"OID ", offsetof(snmp_agent_args, oid), true}};

/* the table ------------------------------------------------------------ */

constexpr protocol table[] = {
    protocol::of<modbus_slave_args>(NORTH_PROTO_MODBUS_SLAVE, "modbus_slave", "Modbus slave")
        .holding_texts(modbus_texts)
        .parsed_by(parse_modbus_slave_args, modbus_keys)
        .filling(modbus_fields)
        .told_by("startMapAddr")
        .ranging_over(&modbus_range),
    protocol::of<iec_server_args>(NORTH_PROTO_IEC_SERVER, "iec_server", "IEC 60870-5 server")
        .walking("parse_iec_server_args", iec_rows)
        .told_by("startIOA")
        .addressed_by(iec_address),
    protocol::of<opcua_server_args>(NORTH_PROTO_OPCUA_SERVER, "opcua_server", "OPC UA server")
        .holding_texts(opcua_texts)
        .parsed_by(parse_opcua_server_args, opcua_keys)
        .filling(opcua_fields)
        .told_by("nodeId")
        .addressed_by(opcua_address),
    protocol::of<sl651_args>(NORTH_PROTO_SL651, "sl651", "SL651 telemetry station")
        .parsed_by(parse_sl651_args, sl651_keys)
        .filling(sl651_fields)
        .told_by("identifi"),
    protocol::of<hj212_client_args>(NORTH_PROTO_HJ212_CLIENT, "hj212_client", "HJ212 client")
        .walking("parse_hj212_client_args", hj212_rows)
        .told_by("encode"),
    protocol::of<bacnet_server_args>(NORTH_PROTO_BACNET_SERVER, "bacnet_server", "BACnet server")
        .parsed_by(parse_bacnet_server_args, bacnet_keys)
        .filling(bacnet_fields)
        .told_by("objectType")
        .addressed_by(bacnet_address),
    protocol::of<dnp3_args>(NORTH_PROTO_DNP3, "dnp3", "DNP3")
        .walking("parse_dnp3_args", dnp3_rows)
        .told_by("addrType")
        .addressed_by(dnp3_address),
    protocol::named(NORTH_PROTO_NONE, "none", "common keys only"),
    protocol::of<iec61850_server_args>(NORTH_PROTO_IEC61850_SERVER, "iec61850_server",
                                       "IEC 61850 server")
        .holding_texts(iec61850_texts)
        .walking("parse_iec61850_server_args", iec61850_rows)
        .told_by("daRef")
        .addressed_by(iec61850_address),
    protocol::of<snmp_agent_args>(NORTH_PROTO_SNMP_AGENT, "snmp_agent", "SNMP agent")
        .walking("parse_snmp_agent_args", snmp_rows)
        .told_by("oid")
        .addressed_by(snmp_address),
};

} // namespace

// The rows have static storage, so the span and pointers taken from it stay valid until the
// program ends.
span<const protocol> protocols()
{
    return table;
}

// Searches by the kind stored in the rows, so a lookup does not depend on their order or on gaps
// in the numbering. The result points into the table and is not to be freed.
const protocol *protocol_of(north_protocol_kind kind)
{
    for (const protocol &row : table)
        if (row.kind == kind)
            return &row;
    return nullptr;
}

// Runs the protocol's half of a parse. entry->args must already point at the record type of kind,
// since the values are written there and nothing here checks it.
int parse_protocol_args(const protocol &kind, const json_t *object, mapping_table_entry *entry)
{
    // A parser written as code must win: the keys listed beside it describe it for tools and are
    // not walked.
    if (kind.parse != nullptr)
        return kind.parse(object, entry);
    // kind.parser supplies the function name for the log lines; __func__ would name
    // parse_protocol_args() for every protocol instead. Offsets in kind.rows count from
    // entry->args, not from entry.
    return read_rows(key_reader(object, kind.parser), entry->args, kind.rows);
}

} // namespace north::config

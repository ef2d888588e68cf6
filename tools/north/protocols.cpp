#include "protocols.h"

#include <charconv>
#include <cstring>

#include "config/parsers.h"

namespace north::tool
{

namespace
{

template <typename T> const T &record_of(const void *record)
{
    return *static_cast<const T *>(record);
}

std::string iec_address(const void *record)
{
    const auto &args = record_of<iec_server_args>(record);
    return "IOA " + std::to_string(args.startIOA) + " of common address " +
           std::to_string(args.asduAddr);
}

std::string opcua_address(const void *record)
{
    return std::string("node id ") + record_of<opcua_server_args>(record).nodeId;
}

std::string bacnet_address(const void *record)
{
    const auto &args = record_of<bacnet_server_args>(record);
    std::string type = std::to_string(args.objectType);
    for (const auto &row : config::bacnet_object_types)
        if (row.code == args.objectType)
            type = row.name;
    return "object " + type + " " + std::to_string(args.objectInstance);
}

std::string dnp3_address(const void *record)
{
    const auto &args = record_of<dnp3_args>(record);
    return "address " + std::to_string(args.addr) + " of type " + std::to_string(args.addrType);
}

std::string iec61850_address(const void *record)
{
    return std::string("reference ") + record_of<iec61850_server_args>(record).daRef;
}

std::string snmp_address(const void *record)
{
    return std::string("OID ") + record_of<snmp_agent_args>(record).oid;
}

bool modbus_range(const void *record, address_range *out)
{
    const auto &args = record_of<modbus_slave_args>(record);
    // An end below the start covers the start alone; check warns of it.
    *out = {args.function, args.startMapAddr,
            args.endMapAddr < args.startMapAddr ? args.startMapAddr : args.endMapAddr};
    return true;
}

constexpr protocol table[] = {
    {NORTH_PROTO_MODBUS_SLAVE, "modbus_slave", "Modbus slave", sizeof(modbus_slave_args),
     "startMapAddr", nullptr, modbus_range},
    {NORTH_PROTO_IEC_SERVER, "iec_server", "IEC 60870-5 server", sizeof(iec_server_args),
     "startIOA", iec_address, nullptr},
    {NORTH_PROTO_OPCUA_SERVER, "opcua_server", "OPC UA server", sizeof(opcua_server_args), "nodeId",
     opcua_address, nullptr},
    {NORTH_PROTO_SL651, "sl651", "SL651 telemetry station", sizeof(sl651_args), "identifi", nullptr,
     nullptr},
    {NORTH_PROTO_HJ212_CLIENT, "hj212_client", "HJ212 client", sizeof(hj212_client_args), "encode",
     nullptr, nullptr},
    {NORTH_PROTO_BACNET_SERVER, "bacnet_server", "BACnet server", sizeof(bacnet_server_args),
     "objectType", bacnet_address, nullptr},
    {NORTH_PROTO_DNP3, "dnp3", "DNP3", sizeof(dnp3_args), "addrType", dnp3_address, nullptr},
    {NORTH_PROTO_NONE, "none", "common keys only", 0, nullptr, nullptr, nullptr},
    {NORTH_PROTO_IEC61850_SERVER, "iec61850_server", "IEC 61850 server",
     sizeof(iec61850_server_args), "daRef", iec61850_address, nullptr},
    {NORTH_PROTO_SNMP_AGENT, "snmp_agent", "SNMP agent", sizeof(snmp_agent_args), "oid",
     snmp_address, nullptr},
};

} // namespace

const char *modbus_area(std::int32_t function)
{
    // The read functions of the Modbus application protocol, 6.1 to 6.4.
    switch (function) {
    case 1: return "coils";
    case 2: return "discrete inputs";
    case 3: return "holding registers";
    case 4: return "input registers";
    default: return "addresses";
    }
}

protocol_list protocols()
{
    return {table, sizeof table / sizeof table[0]};
}

const protocol *find_protocol(std::string_view text)
{
    int kind = 0;
    const char *end = text.data() + text.size();
    const bool numeric = !text.empty() && std::from_chars(text.data(), end, kind).ptr == end;
    for (const auto &row : protocols())
        if (numeric ? row.kind == kind : text == row.name)
            return &row;
    return nullptr;
}

std::string protocol_names()
{
    std::string names;
    for (const auto &row : protocols()) {
        if (!names.empty())
            names += ", ";
        names += row.name;
        names += " (" + std::to_string(row.kind) + ")";
    }
    return names;
}

const protocol *guess_protocol(const json_t *table)
{
    std::size_t index;
    const json_t *object;
    json_array_foreach(table, index, object)
    {
        for (const auto &row : protocols())
            if (row.signature_key != nullptr &&
                json_object_get(object, row.signature_key) != nullptr)
                return &row;
    }
    return nullptr;
}

} // namespace north::tool

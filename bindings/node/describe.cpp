// The points and their protocol records as JSON texts for the JS face.
#include "addon.h"

#include <cstring>
#include <string>

namespace north::node
{

namespace
{

void record_object(json_out &o, north_protocol_kind kind, const void *args)
{
    o.begin();
    const auto num = [&](const char *name, std::int32_t v) { o.number(name, v); };
    const auto text = [&](const char *name, const char *v) { o.string(name, v); };
    if (args == nullptr)
        kind = NORTH_PROTO_NONE;
    switch (kind) {
    case NORTH_PROTO_MODBUS_SLAVE: {
        const auto *r = static_cast<const modbus_slave_args *>(args);
        num("function", r->function);
        text("startMapAddrText", r->startMapAddrText);
        num("startMapAddr", r->startMapAddr);
        num("endMapAddr", r->endMapAddr);
        break;
    }
    case NORTH_PROTO_IEC_SERVER: {
        const auto *r = static_cast<const iec_server_args *>(args);
        num("asduAddr", r->asduAddr);
        num("typeId", r->typeId);
        num("startIOA", r->startIOA);
        num("transformType", r->transformType);
        num("startBit", r->startBit);
        num("endBit", r->endBit);
        break;
    }
    case NORTH_PROTO_OPCUA_SERVER: {
        const auto *r = static_cast<const opcua_server_args *>(args);
        text("nodeId", r->nodeId);
        num("nsIndex", r->nsIndex);
        num("idType", r->idType);
        num("numericId", r->numericId);
        text("stringId", r->stringId);
        break;
    }
    case NORTH_PROTO_SL651: num("identifi", static_cast<const sl651_args *>(args)->identifi); break;
    case NORTH_PROTO_HJ212_CLIENT: {
        const auto *r = static_cast<const hj212_client_args *>(args);
        text("encode", r->encode);
        text("block", r->block);
        break;
    }
    case NORTH_PROTO_BACNET_SERVER: {
        const auto *r = static_cast<const bacnet_server_args *>(args);
        num("objectType", r->objectType);
        num("objectInstance", r->objectInstance);
        break;
    }
    case NORTH_PROTO_DNP3: {
        const auto *r = static_cast<const dnp3_args *>(args);
        num("addrType", r->addrType);
        num("addr", r->addr);
        break;
    }
    case NORTH_PROTO_IEC61850_SERVER: {
        const auto *r = static_cast<const iec61850_server_args *>(args);
        num("cdcType", r->cdcType);
        text("daRef", r->daRef);
        text("doRef", r->doRef);
        num("addDataSet", r->addDataSet);
        text("dataSetName", r->dataSetName);
        num("transformType", r->transformType);
        num("startBit", r->startBit);
        num("endBit", r->endBit);
        break;
    }
    case NORTH_PROTO_SNMP_AGENT: {
        const auto *r = static_cast<const snmp_agent_args *>(args);
        text("oid", r->oid);
        num("index", r->index);
        break;
    }
    default: break; // kind 8: no record
    }
    o.end();
}

} // namespace

void describe(json_out &o, north_protocol_kind kind, const svc::table_point &point,
              std::size_t index)
{
    const mapping_table_entry &e = point.entry;
    o.begin();
    o.number("index", static_cast<double>(index));
    o.number("object", static_cast<double>(point.object));
    o.string("ctrlName", e.ctrlName);
    o.string("measureName", e.measureName);
    char key[NORTH_STORE_KEY_SIZE];
    o.string("key", std::string(key, north_store_key(&e, key)));
    o.number("dataType", e.dataType);
    o.number("northDataType", e.northDataType);
    const svc::data_type *type = svc::data_type_of(e.northDataType);
    if (type != nullptr)
        o.string("typeName", type->name);
    else
        o.null("typeName"); // undefined in JS (index.js)
    o.number("readWrite", e.readWrite);
    o.boolean("readable", svc::point_readable(e));
    o.boolean("writable", svc::point_writable(e));
    o.number("measureUploadType", e.measureUploadType);
    o.number("enableBit", e.enableBit);
    o.number("deadZonePercent", e.deadZonePercent);
    o.key("args");
    record_object(o, kind, e.args);
    o.end();
}

// Kind 3's identifier kind is an input of the parse that no key carries:
// it is read here from the node id text, "i=" after the first ';' numeric,
// anything else a string, so that the parse splits what the text holds.
void prepare_record(north_protocol_kind kind, const json_t *object, void *args)
{
    if (kind != NORTH_PROTO_OPCUA_SERVER)
        return;
    const char *text = json_string_value(json_object_get(object, "nodeId"));
    if (text == nullptr)
        return;
    const char *semicolon = std::strchr(text, ';');
    static_cast<opcua_server_args *>(args)->idType =
        semicolon != nullptr && std::strncmp(semicolon + 1, "i=", 2) == 0 ? 1 : 0;
}

} // namespace north::node

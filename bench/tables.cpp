/*
 * Builds the JSON text of benchmark mapping tables and the entry slots that a parse of them fills.
 * Each object is put together by appending: the common keys first, then the keys of its protocol,
 * then the closing brace. All values follow from the object's index, so the same count gives the
 * same text. The text and the prepared records must agree on the OPC UA id form, which is why both
 * ask opcua_id_type.
 */
#include "tables.h"

#include <algorithm>
#include <cstdio>

namespace bench
{

namespace
{

// Data types of a typical table, with the upload settings that make the
// parser read enableBit and deadZonePercent or pass over them.
struct type_mix {
    const char *data_type;
    const char *upload;
    int enable_bit;
};

// Rows are taken by index modulo the table's length. With ten rows, the same length as the cycle
// of kind_of_object, each kind in mixed_table keeps to one row; adding or removing a row changes
// that pairing.
constexpr type_mix mix[] = {
    {"DINT", "deadZone", 0},   {"FLOAT", "deadZone", 0}, {"WORD", "periodic", 0},
    {"DOUBLE", "deadZone", 0}, {"BIT", "onChange", 0},   {"INT", "deadZone", 1},
    {"STRING", "periodic", 0}, {"DWORD", "deadZone", 0}, {"FLOAT", "periodic", 0},
    {"LONG", "onChange", 1},
};
constexpr std::size_t mix_size = sizeof mix / sizeof mix[0];

// OPC UA points alternate between numeric and string node ids.
int opcua_id_type(std::size_t index)
{
    // In mixed_table a kind comes back every ten objects, so index % 2 would give it the same form
    // each time. Dividing by ten first makes it alternate: objects 7, 17 and 27 give 0, 1 and 0.
    return static_cast<int>(index / 10 % 2);
}

// The common keys of one object, without the closing brace.
void append_common(std::string &out, std::size_t index)
{
    const type_mix &m = mix[index % mix_size];
    char buf[512];
    // Object 123, for example, becomes plc001 and point000123, takes row 3 (DOUBLE, deadZone), a
    // deadZonePercent of "1.5" and "ro". The percentage is written as a JSON string, not as a
    // number.
    std::snprintf(buf, sizeof buf,
                  "{\"ctrlName\": \"plc%03zu\", \"measureName\": \"point%06zu\", "
                  "\"dataType\": \"%s\", \"measureUploadType\": \"%s\", \"enableBit\": %d, "
                  "\"deadZonePercent\": \"%.1f\", \"northDataType\": \"%s\", "
                  "\"readWrite\": \"%s\"",
                  index / 100, index, m.data_type, m.upload, m.enable_bit,
                  0.5 * static_cast<double>(index % 5), m.data_type, index % 2 ? "ro" : "rw");
    out += buf;
}

// Starts are odd, so pairs do not overlap until the numbering wraps: index 0 gives 400001 and
// 400002, index 32766 gives 465533 and 465534, and index 32767 starts again at 400001.
void append_modbus(std::string &out, std::size_t index)
{
    // Holding registers, two per point, numbered from 1.
    const std::size_t reg = (2 * index) % 65534 + 1;
    char buf[96];
    std::snprintf(buf, sizeof buf, ", \"startMapAddr\": \"4%05zu\", \"endMapAddr\": \"4%05zu\"",
                  reg, reg + 1);
    out += buf;
}

// Each fragment starts with a comma because it continues the object that append_common left open.
// A kind without a case adds nothing, which still leaves a valid object of common keys.
void append_kind(std::string &out, north_protocol_kind kind, std::size_t index)
{
    static const char *const elements[] = {"水温", "pH值", "溶解氧", "化学需氧量(COD)2",
                                           "出口流速3"};
    static const char *const bacnet_types[] = {"AI", "AV", "BI", "MSV"};
    static const char *const cdc_types[] = {"MV", "SPS", "INS", "APC"};
    char buf[256];
    switch (kind) {
    case NORTH_PROTO_MODBUS_SLAVE: append_modbus(out, index); return;
    case NORTH_PROTO_IEC_SERVER:
        std::snprintf(buf, sizeof buf,
                      ", \"asduAddr\": 1, \"typeId\": 13, \"startIOA\": %zu, "
                      "\"transformType\": %d, \"startBit\": 0, \"endBit\": 7",
                      16385 + index, index % 4 == 0 ? 3 : 0);
        break;
    case NORTH_PROTO_OPCUA_SERVER:
        if (opcua_id_type(index) == 1)
            std::snprintf(buf, sizeof buf, ", \"nodeId\": \"ns=2;i=%zu\"", 1000 + index);
        else
            std::snprintf(buf, sizeof buf, ", \"nodeId\": \"ns=2;s=Line1.Point%zu\"", index);
        break;
    case NORTH_PROTO_SL651:
        std::snprintf(buf, sizeof buf, ", \"identifi\": \"%s\"", elements[index % 5]);
        break;
    case NORTH_PROTO_HJ212_CLIENT:
        // The modulo holds the number to the five digits of the code, so codes repeat after 100000
        // objects.
        std::snprintf(buf, sizeof buf, ", \"encode\": \"a%05zu\", \"block\": \"Rtd\"",
                      index % 100000);
        break;
    case NORTH_PROTO_BACNET_SERVER:
        std::snprintf(buf, sizeof buf, ", \"objectType\": \"%s\", \"objectInstance\": %zu",
                      bacnet_types[index % 4], index);
        break;
    case NORTH_PROTO_DNP3:
        std::snprintf(buf, sizeof buf, ", \"addrType\": %zu, \"addr\": %zu", index % 4, index);
        break;
    case NORTH_PROTO_IEC61850_SERVER:
        std::snprintf(buf, sizeof buf,
                      ", \"cdcType\": \"%s\", \"daRef\": \"LD0/MMXU%zu.TotW.mag.f\", "
                      "\"addDataSet\": %d, \"dataSetName\": \"LD0/LLN0$ds%zu\", "
                      "\"transformType\": 0",
                      cdc_types[index % 4], index % 100, index % 2 ? 1 : 0, index % 8);
        break;
    case NORTH_PROTO_SNMP_AGENT:
        std::snprintf(buf, sizeof buf, ", \"oid\": \"1.3.6.1.4.1.52000.1.%zu\"", index);
        break;
    default: return;
    }
    out += buf;
}

} // namespace

std::string modbus_table(std::size_t count)
{
    std::string out = "[";
    for (std::size_t i = 0; i < count; ++i) {
        // The separator goes before every object but the first, so no comma trails and a count of
        // 0 gives an empty array.
        if (i > 0)
            out += ",\n ";
        append_common(out, i);
        append_modbus(out, i);
        out += '}';
    }
    out += "]\n";
    return out;
}

north_protocol_kind kind_of_object(std::size_t index)
{
    // Index 0 gives kind 1, index 9 gives kind 10 and index 10 gives kind 1 again.
    return static_cast<north_protocol_kind>(index % 10 + 1);
}

std::string mixed_table(std::size_t count)
{
    std::string out = "[";
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0)
            out += ",\n ";
        append_common(out, i);
        append_kind(out, kind_of_object(i), i);
        out += '}';
    }
    out += "]\n";
    return out;
}

// All records share one block, cut into equal slots wide enough for the largest kind present. The
// args pointers lead into records_, so that vector must not be resized once they are set.
prepared_entries::prepared_entries(const std::vector<north_protocol_kind> &kinds)
    : entries_(kinds.size())
{
    std::size_t widest = 0;
    for (north_protocol_kind kind : kinds)
        widest = std::max(widest, north_protocol_record_size(kind));
    // Rounds up to whole max_align_t units, so that each slot starts suitably aligned: with
    // 16-byte units, a widest record of 40 bytes takes 3 units, 48 bytes.
    const std::size_t stride = (widest + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t);
    records_.assign(stride * kinds.size(), std::max_align_t{});
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        // A kind with no record keeps the null args of its zero-filled entry.
        if (north_protocol_record_size(kinds[i]) == 0)
            continue;
        entries_[i].args = &records_[i * stride];
        // This matches the node id form written for object i only if kinds lists the kinds in
        // table order, as kind_of_object does.
        if (kinds[i] == NORTH_PROTO_OPCUA_SERVER)
            static_cast<opcua_server_args *>(entries_[i].args)->idType = opcua_id_type(i);
    }
}

std::vector<const json_t *> objects_of(const json_t *table)
{
    // Jansson reports size 0 for anything but an array, null included, so the result is then
    // empty. The pointers hold only as long as the table keeps its objects.
    std::vector<const json_t *> objects(json_array_size(table));
    for (std::size_t i = 0; i < objects.size(); ++i)
        objects[i] = json_array_get(table, i);
    return objects;
}

} // namespace bench

/*
 * print_table FILE KIND
 *
 * Loads a mapping table (a JSON array of point objects), parses each
 * object for protocol KIND the way a northbound service does, and prints
 * each entry's names, codes and protocol arguments. Exits with 1 when any
 * object fails to parse (the library logs why on standard error), 2 on a
 * usage or file error.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <jansson.h>

#include "north.h"

/* Continues a line that the caller has begun and must end. The bit numbers are shown for transform
   type 3 alone; for other types they are left out even if the table gave them. */
static void print_bit_range(int32_t transform_type, int32_t start_bit, int32_t end_bit)
{
    printf(", transform %d", (int)transform_type);
    if (transform_type == 3)
        printf(" bits %d..%d", (int)start_bit, (int)end_bit);
}

/* Reads just the member that belongs to the kind, so it must be the same kind the record was
   parsed with. A kind without a case prints nothing, leaving the entry's own line to stand alone. */
static void print_args(north_protocol_kind kind, const north_any_args *r)
{
    switch (kind) {
    case NORTH_PROTO_MODBUS_SLAVE:
        printf("  modbus: function %d, addresses %d..%d (%s)\n", (int)r->modbus.function,
               (int)r->modbus.startMapAddr, (int)r->modbus.endMapAddr, r->modbus.startMapAddrText);
        break;
    case NORTH_PROTO_IEC_SERVER:
        printf("  iec 60870-5: asdu %d, type %d, ioa %d", (int)r->iec.asduAddr, (int)r->iec.typeId,
               (int)r->iec.startIOA);
        print_bit_range(r->iec.transformType, r->iec.startBit, r->iec.endBit);
        printf("\n");
        break;
    case NORTH_PROTO_OPCUA_SERVER:
        if (r->opcua.idType == 1)
            printf("  opc ua: %s (ns %d, i %d)\n", r->opcua.nodeId, (int)r->opcua.nsIndex,
                   (int)r->opcua.numericId);
        else
            printf("  opc ua: %s (ns %d, s %s)\n", r->opcua.nodeId, (int)r->opcua.nsIndex,
                   r->opcua.stringId);
        break;
    case NORTH_PROTO_SL651:
        printf("  sl651: identifier 0x%X\n", (unsigned)r->sl651.identifi);
        break;
    case NORTH_PROTO_HJ212_CLIENT:
        printf("  hj212: encode %s, block %s\n", r->hj212.encode, r->hj212.block);
        break;
    case NORTH_PROTO_BACNET_SERVER:
        printf("  bacnet: object type %d, instance %d\n", (int)r->bacnet.objectType,
               (int)r->bacnet.objectInstance);
        break;
    case NORTH_PROTO_DNP3:
        printf("  dnp3: address type %d, address %d\n", (int)r->dnp3.addrType, (int)r->dnp3.addr);
        break;
    case NORTH_PROTO_IEC61850_SERVER:
        printf("  iec 61850: cdc %d, %s -> %s", (int)r->iec61850.cdcType, r->iec61850.daRef,
               r->iec61850.doRef);
        /* The name is tied to the flag: a data set named in the table is not shown while
           addDataSet is 0. */
        if (r->iec61850.addDataSet != 0)
            printf(", data set %s", r->iec61850.dataSetName);
        print_bit_range(r->iec61850.transformType, r->iec61850.startBit, r->iec61850.endBit);
        printf("\n");
        break;
    case NORTH_PROTO_SNMP_AGENT:
        printf("  snmp: %s (index %d)\n", r->snmp.oid, (int)r->snmp.index);
        break;
    default: break;
    }
}

static void print_entry(size_t index, const mapping_table_entry *entry)
{
    printf("%zu %s.%s: dataType %d, northDataType %d, upload %d, readWrite %d", index,
           entry->ctrlName, entry->measureName, (int)entry->dataType, (int)entry->northDataType,
           (int)entry->measureUploadType, (int)entry->readWrite);
    /* Zero values are left out, so a line without enableBit or dead zone means that the field is
       0. A percentage of 0.5 prints as "dead zone 0.50%". */
    if (entry->enableBit != 0)
        printf(", enableBit %d", (int)entry->enableBit);
    if (entry->deadZonePercent != 0.0)
        printf(", dead zone %.2f%%", entry->deadZonePercent);
    printf("\n");
}

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: %s FILE KIND\n", argv[0]);
        return 2;
    }
    char *end = NULL;
    /* strtol() sets errno on overflow but does not clear it on success, so an older error would
       otherwise be taken for a bad KIND. */
    errno = 0;
    const long kind = strtol(argv[2], &end, 10);
    /* Each test catches a different input: errno a number too large for long, end == argv[2] text
       without digits such as "x", *end trailing characters as in "3x". The range test keeps the
       later cast from changing the value where long is wider than 32 bits. Whether the number
       names a known kind is left to the parser. */
    if (errno != 0 || end == argv[2] || *end != '\0' || kind < INT32_MIN || kind > INT32_MAX) {
        fprintf(stderr, "%s: KIND must be a number, not '%s'\n", argv[0], argv[2]);
        return 2;
    }

    json_error_t error;
    /* With flags 0 Jansson accepts an object as well as an array at the top level, so a lone point
       object loads and is turned away by the array check below. */
    json_t *table = json_load_file(argv[1], 0, &error);
    if (table == NULL) {
        fprintf(stderr, "%s:%d:%d: %s\n", argv[1], error.line, error.column, error.text);
        return 2;
    }
    if (!json_is_array(table)) {
        fprintf(stderr, "%s: not a JSON array\n", argv[1]);
        json_decref(table);
        return 2;
    }

    size_t failures = 0;
    size_t index;
    json_t *object;
    /* The loop lends each object without a new reference; releasing the table at the end frees
       them all. */
    json_array_foreach(table, index, object)
    {
        mapping_table_entry entry;
        north_any_args record; /* room for the record of any kind */
        /* Both are cleared for every object, so nothing carries over from the one before. args is
           set afterwards, since clearing the entry would wipe it. */
        memset(&entry, 0, sizeof entry);
        memset(&record, 0, sizeof record);
        entry.args = &record;
        if (north_parse_mapping_table((north_protocol_kind)kind, object, &entry) != 0) {
            fprintf(stderr, "%s: object %zu does not parse\n", argv[1], index);
            ++failures;
            /* The run goes on after a failure, so that one pass reports every bad object. */
            continue;
        }
        print_entry(index, &entry);
        print_args((north_protocol_kind)kind, &record);
    }
    /* The total includes the failed objects: three objects with one bad print "3 objects, 1
       failed" and exit with 1. An empty array counts as success. */
    printf("%zu objects, %zu failed\n", json_array_size(table), failures);
    json_decref(table);
    return failures == 0 ? 0 : 1;
}

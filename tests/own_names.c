/*
 * A service that defines functions of the library's own names: the
 * library's internal calls must still reach the library's functions.
 * Exits 0 when north_parse_mapping_table() fills doRef and cdcType as the
 * library does, whatever this program's get_doRef_by_addr() and
 * prase_cdcType() would have given.
 */
#include <stdio.h>
#include <string.h>

#include "north.h"

void get_doRef_by_addr(const char *daRef, char *doRef)
{
    (void)daRef;
    strcpy(doRef, "the service's own");
}

int prase_cdcType(const char *name)
{
    (void)name;
    return 99;
}

int main(void)
{
    static mapping_table_entry entry;
    static iec61850_server_args args;
    json_error_t error;
    json_t *object = json_loads(
        "{\"ctrlName\": \"PLC1\", \"measureName\": \"power\", \"dataType\": \"FLOAT\","
        " \"measureUploadType\": \"periodic\", \"northDataType\": \"FLOAT\","
        " \"readWrite\": \"ro\", \"cdcType\": \"MV\", \"daRef\": \"LD0/MMXU1.TotW.mag.f\","
        " \"addDataSet\": 0, \"transformType\": 0}",
        0, &error);
    int failed = 0;
    if (object == NULL) {
        fprintf(stderr, "own_names: %s\n", error.text);
        return 2;
    }
    entry.args = &args;
    if (north_parse_mapping_table(NORTH_PROTO_IEC61850_SERVER, object, &entry) != 0) {
        fprintf(stderr, "own_names: the parse failed\n");
        failed = 1;
    }
    if (strcmp(args.doRef, "LD0/MMXU1.TotW") != 0) {
        fprintf(stderr, "own_names: doRef is \"%s\", not the library's \"LD0/MMXU1.TotW\"\n",
                args.doRef);
        failed = 1;
    }
    if (args.cdcType != 4) {
        fprintf(stderr, "own_names: cdcType is %d, not the library's 4 (MV)\n", args.cdcType);
        failed = 1;
    }
    json_decref(object);
    return failed;
}

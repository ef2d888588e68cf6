/* SPDX-License-Identifier: Apache-2.0 */
/*
 * libnorth: mapping tables, live point values and the status file of the
 * gateway's northbound protocol services.
 *
 * Conventions
 *  1. Results: parsers and status-file edits return 0 on success and -1 on
 *     failure; every failure is written to the platform log (category
 *     "ilogger"), the caller sees only the result.
 *  2. The caller allocates every mapping_table_entry zero-filled, and for
 *     protocol kinds with a record points entry->args at a writable record
 *     of that kind before parsing. The library never frees an entry, a
 *     record or a list.
 *  3. Ownership: JSON values and texts passed in are borrowed for the call.
 *     The library keeps no pointer between calls. The only memory it hands
 *     over is the two text buffers of a text point (northDataType 9), which
 *     update_mapping_table_value() allocates with malloc() into value[0] and
 *     value[1]; the caller frees the non-NULL ones with free(). A text cell
 *     holds NULL or the buffer a refresh gave it, nothing else: the refresh
 *     copies into that buffer, so never store a pointer of your own there.
 *     Letting a text grow: a buffer keeps the size of the text it was made
 *     for, and longer texts are cut to it. Between calls, a service may
 *     free a text cell and set it back to NULL: the next refresh sizes it
 *     again to that refresh's text (and sets valueLen). valueLen only
 *     bounds the read-out and the comparison, which stop at the cell's
 *     NUL: a service that reads out into N + 1 bytes may set valueLen to N
 *     to read and compare texts of up to N bytes whole.
 *  4. Locking. Entries and lists are not locked and no field is written
 *     atomically: serialise all calls on one entry (a refresh writes what a
 *     read-out or comparison reads; read-outs and comparisons of one entry
 *     may run side by side), and keep lookups apart from changes of the
 *     list. Calls on different entries may run in parallel threads. The one
 *     lock inside the library guards its process-wide table of text-buffer
 *     sizes, taken briefly by text refreshes and released by fork handlers
 *     in the child, so a child may go on refreshing. The status-file calls
 *     lock for themselves: see their section.
 *  5. Text fields are NUL-terminated UTF-8; longer input is cut at the
 *     field's size less one byte, possibly inside a multi-byte character.
 *  6. Fixed by the services: the exported names and the log lines,
 *     misspellings included (prase_cdcType, north_basic_status_delte_file,
 *     "Malloc failed!error(%d:%s)"), are the interface the gateway's
 *     services are built against, and stay as they are.
 */
#ifndef NORTH_H
#define NORTH_H

#include <stddef.h>
#include <stdint.h>

#include <jansson.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------------- */
/* version                                                                */
/* ---------------------------------------------------------------------- */

/* The library's version. The major number is the SONAME's (libnorth.so.0)
 * and changes only when the interface does. */
#define NORTH_VERSION_MAJOR 0
#define NORTH_VERSION_MINOR 1
#define NORTH_VERSION_PATCH 0

#if defined(NORTH_BUILDING_LIBRARY)
#define NORTH_EXPORT __attribute__((visibility("default")))
#else
#define NORTH_EXPORT
#endif

/* ---------------------------------------------------------------------- */
/* codes                                                                  */
/* ---------------------------------------------------------------------- */

/** Data type codes of "dataType" and "northDataType" (one code space). */
enum north_data_type {
    NORTH_TYPE_BIT = 1,     /**< unsigned 8-bit, never dead-zone filtered */
    NORTH_TYPE_BYTE = 2,    /**< unsigned 8-bit */
    NORTH_TYPE_SINT = 3,    /**< signed 8-bit */
    NORTH_TYPE_WORD = 4,    /**< unsigned 16-bit */
    NORTH_TYPE_INT = 5,     /**< signed 16-bit */
    NORTH_TYPE_DWORD = 6,   /**< unsigned 32-bit */
    NORTH_TYPE_DINT = 7,    /**< signed 32-bit */
    NORTH_TYPE_FLOAT = 8,   /**< 32-bit IEEE 754 float */
    NORTH_TYPE_STRING = 9,  /**< heap text, NULL until the first refresh */
    NORTH_TYPE_BCD = 10,    /**< unsigned 16-bit, handled as WORD */
    NORTH_TYPE_ULONG = 11,  /**< unsigned 64-bit */
    NORTH_TYPE_LONG = 12,   /**< signed 64-bit */
    NORTH_TYPE_DOUBLE = 13, /**< 64-bit IEEE 754 double */
    NORTH_TYPE_BCD32 = 14   /**< unsigned 32-bit, handled as DWORD */
};

/**
 * Every data type, by the name that follows NORTH_TYPE_ (which is also the
 * name the host platform's prase_dataType() takes), in code order:
 * NORTH_DATA_TYPES(X) expands X(BIT) X(BYTE) ... X(BCD32). A table with a
 * row per type is built from it, or checks its length against
 * NORTH_DATA_TYPE_COUNT, so that it cannot miss one.
 */
/* clang-format off */
#define NORTH_DATA_TYPES(X) \
    X(BIT) X(BYTE) X(SINT) X(WORD) X(INT) X(DWORD) X(DINT) X(FLOAT) X(STRING) X(BCD) X(ULONG) \
    X(LONG) X(DOUBLE) X(BCD32)
/* clang-format on */
#define NORTH_DATA_TYPE_COUNT 14 /**< codes 1 to 14 */

/**
 * Access codes of "readWrite", as prase_permission() gives them: a `wo`
 * point is written, never read. Any other code reads as read-only.
 */
enum north_access {
    NORTH_ACCESS_RO = 1, /**< "ro": read */
    NORTH_ACCESS_WO = 2, /**< "wo": written only */
    NORTH_ACCESS_RW = 3  /**< "rw": read and written */
};

/** Upload mode codes of "measureUploadType", as prase_sendType() gives them. */
enum north_upload {
    NORTH_UPLOAD_PERIODIC = 1,  /**< "periodic" */
    NORTH_UPLOAD_DEAD_ZONE = 2, /**< "deadZone": the one mode with dead-zone filtering */
    NORTH_UPLOAD_ON_CHANGE = 3  /**< "onChange" */
};

/** Protocol kind: the first argument of north_parse_mapping_table(). */
typedef int32_t north_protocol_kind;

enum north_protocol_kind_code {
    NORTH_PROTO_MODBUS_SLAVE = 1,    /**< modbus_slave_args */
    NORTH_PROTO_IEC_SERVER = 2,      /**< iec_server_args (IEC 60870-5) */
    NORTH_PROTO_OPCUA_SERVER = 3,    /**< opcua_server_args */
    NORTH_PROTO_SL651 = 4,           /**< sl651_args */
    NORTH_PROTO_HJ212_CLIENT = 5,    /**< hj212_client_args */
    NORTH_PROTO_BACNET_SERVER = 6,   /**< bacnet_server_args */
    NORTH_PROTO_DNP3 = 7,            /**< dnp3_args */
    NORTH_PROTO_NONE = 8,            /**< no record; args is not used */
    NORTH_PROTO_IEC61850_SERVER = 9, /**< iec61850_server_args */
    NORTH_PROTO_SNMP_AGENT = 10      /**< snmp_agent_args */
};

/* ---------------------------------------------------------------------- */
/* mapping-table entry                                                    */
/* ---------------------------------------------------------------------- */

/* The records' layout is fixed, padding included (it differs between the
 * 32-bit target and 64-bit hosts): -Wpadded has nothing to report. */
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpadded"
#endif

/** One value cell: read the member that the entry's northDataType names. */
typedef union mapping_table_value {
    uint8_t u8;   /**< codes 1, 2 */
    int8_t i8;    /**< code 3 */
    uint16_t u16; /**< codes 4, 10 */
    int16_t i16;  /**< code 5 */
    uint32_t u32; /**< codes 6, 14 */
    int32_t i32;  /**< code 7 */
    float f32;    /**< code 8 */
    char *text;   /**< code 9: NULL or the buffer a refresh gave it */
    uint64_t u64; /**< code 11 */
    int64_t i64;  /**< code 12 */
    double f64;   /**< code 13 */
} mapping_table_value;

/**
 * Intrusive list link. An entry's `next` link holds the address of the
 * following entry's `next` link (not of the entry), NULL in the last entry.
 * A list head is a link too: its `next` holds the first entry's link, or
 * NULL for an empty list. NORTH_ENTRY_OF() steps back from a link to its
 * entry.
 */
typedef struct north_link {
    struct north_link *next; /**< the next entry's link, or NULL */
} north_link;

/** One point of a mapping table. Allocate it zero-filled. */
typedef struct mapping_table_entry {
    char ctrlName[256];           /**< controller name, at most 255 bytes */
    char measureName[256];        /**< measure name, at most 255 bytes */
    int32_t readWrite;            /**< access code, NORTH_ACCESS_* (prase_permission) */
    int32_t dataType;             /**< acquisition-side data type code */
    int32_t northDataType;        /**< exposed data type: fixes the cells */
    int32_t enableBit;            /**< non-zero: integer point not filtered */
    int32_t measureUploadType;    /**< upload mode, NORTH_UPLOAD_* (prase_sendType) */
    double deadZonePercent;       /**< dead-zone width for compare_dead_zone */
    void *args;                   /**< the protocol record, set by the caller */
    int32_t storeFlag;            /**< store header flag byte, 0 to 255 */
    uint32_t storeWord;           /**< store header word */
    mapping_table_value value[2]; /**< [0] as published, [1] filtered */
    uint32_t valueLen;            /**< code 9: bounds read-out and compare */
    north_link next;              /**< list link */
} mapping_table_entry;

/**
 * The entry that holds list link `link`; NORTH_CONST_ENTRY_OF() for a link
 * reached through const pointers gives a const entry.
 */
#ifdef __cplusplus
#define NORTH_ENTRY_OF(link)                                                                       \
    static_cast<mapping_table_entry *>(                                                            \
        static_cast<void *>(reinterpret_cast<char *>(link) - offsetof(mapping_table_entry, next)))
#define NORTH_CONST_ENTRY_OF(link)                                                                 \
    static_cast<const mapping_table_entry *>(static_cast<const void *>(                            \
        reinterpret_cast<const char *>(link) - offsetof(mapping_table_entry, next)))
#else
#define NORTH_ENTRY_OF(link)                                                                       \
    ((mapping_table_entry *)(void *)((char *)(link)-offsetof(mapping_table_entry, next)))
#define NORTH_CONST_ENTRY_OF(link)                                                                 \
    ((const mapping_table_entry *)(const void *)((const char *)(link)-offsetof(                    \
        mapping_table_entry, next)))
#endif

/* ---------------------------------------------------------------------- */
/* protocol argument records                                              */
/* ---------------------------------------------------------------------- */

/** Kind 1, Modbus slave. */
typedef struct modbus_slave_args {
    int32_t function;            /**< function code of the address type, -1 if none */
    char startMapAddrText[1024]; /**< "startMapAddr" as configured */
    int32_t startMapAddr;        /**< zero-based start address */
    int32_t endMapAddr;          /**< zero-based end address */
} modbus_slave_args;

/** Kind 2, IEC 60870-5 server. */
typedef struct iec_server_args {
    int32_t asduAddr;      /**< common address of the ASDU */
    int32_t typeId;        /**< type identification */
    int32_t startIOA;      /**< information object address */
    int32_t service_field; /**< the service's own; never touched here */
    int32_t transformType; /**< 3: bit-range transformation */
    int32_t startBit;      /**< written only when transformType is 3 */
    int32_t endBit;        /**< written only when transformType is 3 */
} iec_server_args;

/** Kind 3, OPC UA server. */
typedef struct opcua_server_args {
    char nodeId[256];   /**< node id as configured, e.g. ns=2;i=850 */
    int32_t nsIndex;    /**< namespace index, when nodeId holds a ';' */
    int32_t idType;     /**< input set by the service: 1 numeric, 0 string */
    int32_t numericId;  /**< identifier when idType is 1 */
    char stringId[256]; /**< identifier when idType is 0 */
} opcua_server_args;

/** Kind 4, SL651 telemetry station. */
typedef struct sl651_args {
    int32_t identifi; /**< element identifier code, never 0 once parsed */
} sl651_args;

/** Kind 5, HJ212 client. */
typedef struct hj212_client_args {
    char encode[12]; /**< "encode", at most 11 bytes */
    char block[68];  /**< "block", at most 67 bytes */
} hj212_client_args;

/** Kind 6, BACnet server. */
typedef struct bacnet_server_args {
    int32_t objectType;     /**< BACnetObjectType code */
    int32_t objectInstance; /**< instance number as configured */
} bacnet_server_args;

/** Kind 7, DNP3. */
typedef struct dnp3_args {
    int32_t addrType; /**< address type code */
    int32_t addr;     /**< address */
} dnp3_args;

/** Kind 9, IEC 61850 server. */
typedef struct iec61850_server_args {
    int32_t cdcType;                /**< common data class code, 0 if unknown */
    char daRef[1024];               /**< data-attribute reference */
    char doRef[1024];               /**< daRef up to its second '.' */
    unsigned char service_bytes[4]; /**< the service's own; never touched */
    int32_t addDataSet;             /**< non-zero: member of dataSetName */
    char dataSetName[256];          /**< written only when addDataSet != 0 */
    int32_t transformType;          /**< 3: bit-range transformation */
    int32_t startBit;               /**< written only when transformType is 3 */
    int32_t endBit;                 /**< written only when transformType is 3 */
} iec61850_server_args;

/** Kind 10, SNMP agent. */
typedef struct snmp_agent_args {
    char oid[1024]; /**< dotted object identifier as configured */
    int32_t index;  /**< number after the last '.', -1 when there is none */
} snmp_agent_args;

/**
 * Room for the record of any kind. A service allocates the record of its
 * own kind; a program that parses tables of several kinds can point
 * entry->args at one of these instead.
 */
typedef union north_any_args {
    modbus_slave_args modbus;
    iec_server_args iec;
    opcua_server_args opcua;
    sl651_args sl651;
    hj212_client_args hj212;
    bacnet_server_args bacnet;
    dnp3_args dnp3;
    iec61850_server_args iec61850;
    snmp_agent_args snmp;
} north_any_args;

/**
 * Size of the record of `kind`, for a program that allocates records of a
 * kind it is given (sizeof() of the kind's own type otherwise): 0 for
 * NORTH_PROTO_NONE and for a number that names no kind.
 */
static inline size_t north_protocol_record_size(north_protocol_kind kind)
{
    switch (kind) {
    case NORTH_PROTO_MODBUS_SLAVE: return sizeof(modbus_slave_args);
    case NORTH_PROTO_IEC_SERVER: return sizeof(iec_server_args);
    case NORTH_PROTO_OPCUA_SERVER: return sizeof(opcua_server_args);
    case NORTH_PROTO_SL651: return sizeof(sl651_args);
    case NORTH_PROTO_HJ212_CLIENT: return sizeof(hj212_client_args);
    case NORTH_PROTO_BACNET_SERVER: return sizeof(bacnet_server_args);
    case NORTH_PROTO_DNP3: return sizeof(dnp3_args);
    case NORTH_PROTO_IEC61850_SERVER: return sizeof(iec61850_server_args);
    case NORTH_PROTO_SNMP_AGENT: return sizeof(snmp_agent_args);
    case NORTH_PROTO_NONE: return 0;
    }
    return 0;
}

#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

/* ---------------------------------------------------------------------- */
/* mapping-table parsing                                                  */
/* ---------------------------------------------------------------------- */

/**
 * Fills `entry` from one mapping-table object, then the record behind
 * entry->args for kinds 1 to 7, 9 and 10. Keys are read in a fixed order;
 * the first missing or mistyped key is logged and ends the parse, with the
 * fields written so far kept. Kind 8 and kinds outside 1 to 10 stop after
 * the common keys.
 * @param[in] kind    the service's protocol kind
 * @param[in] object  the JSON object, borrowed
 * @param[in,out] entry  zero-filled entry, args set
 * @return 0 on success, -1 on failure (NULL object or entry included)
 */
NORTH_EXPORT int north_parse_mapping_table(north_protocol_kind kind, const json_t *object,
                                           mapping_table_entry *entry);

/**
 * IEC 61850 common data class code of `name` (SPS 1, DPS 2, INS 3, MV 4,
 * SPC 5, DPC 6, INC 7, APC 8), compared exactly; 0 for NULL or any other.
 */
NORTH_EXPORT int prase_cdcType(const char *name);

/**
 * Writes to `doRef` the data-object reference of `daRef`: `daRef` up to,
 * not including, its second '.', or all of it when it has fewer than two.
 * `doRef` must have room for strlen(daRef) + 1 bytes.
 */
NORTH_EXPORT void get_doRef_by_addr(const char *daRef, char *doRef);

/* ---------------------------------------------------------------------- */
/* point values                                                           */
/* ---------------------------------------------------------------------- */

/**
 * First entry of the list at `head` whose ctrlName and measureName equal
 * the names (strcmp). NULL when none does or an argument is NULL.
 */
NORTH_EXPORT mapping_table_entry *
find_mapping_table_by_name(const north_link *head, const char *ctrl_name, const char *measure_name);

/** Room for a store key and its NUL: see north_store_key(). */
#define NORTH_STORE_KEY_SIZE 256

/**
 * Writes to `key` the store key of `entry`'s point, the key under which
 * update_mapping_table_value() reads it: "ctrlName.measureName", each name
 * up to its first NUL or the end of its field, as snprintf() with "%s.%s"
 * into NORTH_STORE_KEY_SIZE bytes forms it, so cut after its 255th byte
 * (possibly inside a multi-byte character). Use it wherever a point's
 * record is read, written or shown, so that each finds the refresh's one.
 * @param[in]  entry  never NULL
 * @param[out] key    room for NORTH_STORE_KEY_SIZE bytes
 * @return the key's length, at most NORTH_STORE_KEY_SIZE - 1
 */
static inline size_t north_store_key(const mapping_table_entry *entry, char *key)
{
    const char *const names[2] = {entry->ctrlName, entry->measureName};
    size_t length = 0;
    size_t i;
    int which;
    for (which = 0; which < 2; ++which) {
        if (which == 1 && length < NORTH_STORE_KEY_SIZE - 1)
            key[length++] = '.';
        for (i = 0; i < sizeof entry->ctrlName && names[which][i] != '\0' &&
                    length < NORTH_STORE_KEY_SIZE - 1;
             ++i)
            key[length++] = names[which][i];
    }
    key[length] = '\0';
    return length;
}

/**
 * Refreshes `entry` from the shared store record "ctrlName.measureName":
 * copies the header's flag and word, always replaces value[0], and replaces
 * value[1] when the dead-zone rule lets the new value through. A text point
 * gets its two buffers at the first refresh that finds a cell NULL.
 * @param[in,out] entry  a parsed entry, never NULL
 * @return 0 when the store returned the record, -1 when the store failed
 */
NORTH_EXPORT int update_mapping_table_value(mapping_table_entry *entry);

/**
 * Reads cell `which` (0: value[0], other: value[1]) out in its uniform
 * form: integer codes to *int_out (signed 64-bit), codes 8 and 13 to
 * *real_out, code 9 to text_out (room for valueLen + 1 bytes). Only the
 * output of the entry's code is touched; the others may be NULL.
 * @param[in] entry  never NULL
 * @param[out] int_out   not NULL for the integer codes
 * @param[out] real_out  not NULL for codes 8 and 13
 * @param[out] text_out  code 9: may be NULL, and nothing is copied then
 */
NORTH_EXPORT void get_old_mapping_table_value(const mapping_table_entry *entry, int which,
                                              int64_t *int_out, double *real_out, char *text_out);

/**
 * Whether a candidate differs from cell `which`. Only the candidate of the
 * entry's code is read: *int_value, *real_value, or text_value; the others
 * may be NULL.
 * @param[in] entry       never NULL
 * @param[in] int_value   not NULL for the integer codes
 * @param[in] real_value  not NULL for codes 8 and 13
 * @param[in] text_value  code 9: may be NULL, which counts as unchanged
 * @return 1 changed, 0 unchanged or unknown data type
 */
NORTH_EXPORT int check_mapping_table_value_update(const mapping_table_entry *entry, int which,
                                                  const int64_t *int_value,
                                                  const double *real_value, const char *text_value);

/* ---------------------------------------------------------------------- */
/* status file                                                            */
/* ---------------------------------------------------------------------- */

/*
 * Every call works on the file as it is on disk and keeps nothing. Each
 * write, creation included, replaces the file atomically (a temporary file
 * beside it, flushed to disk, renamed over it) with the old file's
 * permission bits, owner, group and ACL (the last three where the writer
 * may give them), or 0666 less the umask for a new file: a reader always
 * finds one whole document, and a failed write leaves the previous one.
 * Writers of one directory's status files, threads and processes alike,
 * take turns on an flock of the directory, held for one load-edit-write
 * cycle; a writer that waits more than 5 s fails with its write message.
 * Readers need no lock. Links match by the whole "ip" text and the port.
 * See docs/status-file.md.
 */

/**
 * Writes a fresh status file at `path`: status 1, the uptime as "runtime",
 * no links. First makes the status directory fixed when the library was
 * built ("/var/run/python/vemo/" by default; its last level only) when it
 * is missing, whatever `path` is: `path` need not lie in it, and its own
 * directory is never made. Failures are logged only.
 */
NORTH_EXPORT void north_basic_status_create_file(const char *path);

/** Removes the status file at `path` if it exists. Reports nothing. */
NORTH_EXPORT void north_basic_status_delte_file(const char *path);

/** Sets "service_status"."status" to `status`. @return 0 or -1 */
NORTH_EXPORT int north_basic_status_set_service(const char *path, int status);

/**
 * Appends a link item {id, ip, port, status, linktime}. `ip` must not be
 * NULL. @return 0 or -1
 */
NORTH_EXPORT int north_basic_status_add_link(const char *path, const char *ip, int port, long id,
                                             int status);

/**
 * Removes the first link matching `ip` and `port`, or, with `ip` NULL, the
 * first whose "id" equals `id`. Removing an absent link rewrites the file
 * unchanged and succeeds. @return 0 or -1
 */
NORTH_EXPORT int north_basic_status_del_link(const char *path, const char *ip, int port, long id);

/**
 * Sets "status" and "linktime" of the first link matching `ip` and `port`.
 * @return 0, or -1 (an absent link included; the file is then untouched)
 */
NORTH_EXPORT int north_basic_status_set_link(const char *path, const char *ip, int port,
                                             int status);

/* Layout the gateway's services and stored tables rely on (C99 and C++). */
#define NORTH_STATIC_ASSERT(name, cond) typedef char north_assert_##name[(cond) ? 1 : -1]
#ifdef __cplusplus
#define NORTH_MEMBER_SIZE(type, member) sizeof(static_cast<type *>(NULL)->member)
#else
#define NORTH_MEMBER_SIZE(type, member) sizeof(((type *)0)->member)
#endif
NORTH_STATIC_ASSERT(value_cell_8_bytes, sizeof(mapping_table_value) == 8);
NORTH_STATIC_ASSERT(entry_names, NORTH_MEMBER_SIZE(mapping_table_entry, ctrlName) == 256 &&
                                     NORTH_MEMBER_SIZE(mapping_table_entry, measureName) == 256);
NORTH_STATIC_ASSERT(link_one_pointer, sizeof(north_link) == sizeof(void *));
NORTH_STATIC_ASSERT(modbus_text, NORTH_MEMBER_SIZE(modbus_slave_args, startMapAddrText) == 1024);
NORTH_STATIC_ASSERT(iec_server_size, sizeof(iec_server_args) == 7 * 4);
NORTH_STATIC_ASSERT(opcua_texts, NORTH_MEMBER_SIZE(opcua_server_args, nodeId) == 256 &&
                                     NORTH_MEMBER_SIZE(opcua_server_args, stringId) == 256);
NORTH_STATIC_ASSERT(hj212_texts, sizeof(hj212_client_args) == 12 + 68);
NORTH_STATIC_ASSERT(iec61850_layout,
                    offsetof(iec61850_server_args, addDataSet) == 4 + 1024 + 1024 + 4);
NORTH_STATIC_ASSERT(snmp_text, NORTH_MEMBER_SIZE(snmp_agent_args, oid) == 1024);

#ifdef __cplusplus
}
#endif

#endif /* NORTH_H */

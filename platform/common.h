/*
 * What the library takes from the gateway's common platform library
 * (libcommon). On the host these are implemented in platform/host/.
 *
 * Name tables of the host implementation (names compare exactly, with
 * case; an unknown name or NULL gives 0, which is never a valid code):
 *
 *   prase_dataType    BIT 1, BYTE 2, SINT 3, WORD 4, INT 5, DWORD 6,
 *                     DINT 7, FLOAT 8, STRING 9, BCD 10, ULONG 11, LONG 12,
 *                     DOUBLE 13, BCD32 14 (IEC 61131-3 style names)
 *   prase_sendType    periodic 1, deadZone 2 (dead-zone filtered),
 *                     onChange 3
 *   prase_permission  ro 1, wo 2, rw 3
 *
 * get_mb_funcode_by_addr_type, the usual Modbus address convention
 * (first digit of a 6-digit reference such as 400001):
 *
 *   '0' coils              -> 1 (Read Coils)
 *   '1' discrete inputs    -> 2 (Read Discrete Inputs)
 *   '3' input registers    -> 4 (Read Input Registers)
 *   '4' holding registers  -> 3 (Read Holding Registers)
 *   any other byte         -> -1
 *
 * compare_dead_zone(old, new, percent) lets `new` through (non-zero) when
 * it leaves the band |new - old| <= |old| * percent / 100. A negative or
 * NaN percent counts as 0. Edges, where users of gateways trip:
 *
 *   old        new        result
 *   x          x          0     an equal value never passes
 *   0          y != 0     1     from 0 any change passes (band 0)
 *   NaN        NaN        0     no change
 *   NaN        finite     1     NaN on exactly one side passes
 *   finite     NaN        1
 *   +-inf      same inf   0     no change
 *   +-inf      other      1     a change from an infinity passes
 *   finite     +-inf      1     a change to an infinity passes
 *
 * get_system_uptime: whole seconds since boot (CLOCK_BOOTTIME).
 * strlcpy: BSD semantics; copies at most size - 1 bytes, terminates when
 * size > 0, returns strlen(src).
 */
#ifndef NORTH_PLATFORM_COMMON_H
#define NORTH_PLATFORM_COMMON_H

#include <stddef.h>

#include "zlog.h"

#ifdef __cplusplus
extern "C" {
#endif

/** The shared logging category; valid before the library's first call. */
extern zlog_category_t *ilogger;

int prase_dataType(const char *name);
int prase_sendType(const char *name);
int prase_permission(const char *name);

/** Modbus function code of an address type byte (0 to 255), or -1. */
int get_mb_funcode_by_addr_type(int addr_type);

/** Non-zero when `new_value` is to replace `old_value` (see above). */
int compare_dead_zone(double old_value, double new_value, double percent);

/** Seconds since boot. */
long get_system_uptime(void);

/* glibc before 2.38 has no strlcpy; the platform provides it. */
size_t strlcpy(char *dst, const char *src, size_t size);

#ifdef __cplusplus
}
#endif

#endif /* NORTH_PLATFORM_COMMON_H */

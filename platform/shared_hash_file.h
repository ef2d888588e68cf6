/*
 * The gateway's shared key/value store (libSharedHashFile): the one call
 * the library makes, and the record it hands back. On the host the store
 * is implemented on LMDB in platform/host/.
 */
#ifndef NORTH_PLATFORM_SHARED_HASH_FILE_H
#define NORTH_PLATFORM_SHARED_HASH_FILE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/**
 * Header of a point's record: 13 bytes, packed, native byte order. The
 * 32-bit members are unaligned: copy them out, never read them through a
 * cast pointer into a buffer.
 */
typedef struct __attribute__((packed)) store_value_header {
    uint8_t flag;       /**< offset 0: store's flag byte */
    uint32_t word;      /**< offset 1: store's word */
    uint32_t text0_len; /**< offset 5: length of text 0 */
    uint32_t text1_len; /**< offset 9: length of text 1 */
} store_value_header;

typedef char store_value_header_is_13_bytes[sizeof(store_value_header) == 13 ? 1 : -1];

/**
 * Reads the record of `key`.
 * @param[in]  key     NUL-terminated key, "controller.measure"
 * @param[out] header  filled on success
 * @param[out] texts   array of two pointers; on success both point to
 *                     NUL-terminated texts allocated with malloc(), which
 *                     the caller frees with free()
 * @return 0 on success; anything else on failure, with nothing handed out
 */
int shf_get_key_value(const char *key, store_value_header *header, char **texts);

#ifdef __cplusplus
}
#endif

#endif /* NORTH_PLATFORM_SHARED_HASH_FILE_H */

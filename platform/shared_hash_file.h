/*
 * The gateway's shared key/value store (libSharedHashFile): the read the
 * library makes, the record it hands back, and the write path of the
 * services (a value written by a master goes into the store as the
 * acquisition side would publish it). On the host the store is implemented
 * on LMDB in platform/host/; on the gateway its integration provides all
 * three calls.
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

/**
 * Publishes the record of `key`, replacing any record it has, in one step:
 * a reader sees the old record or the new one, never a mix. The header
 * gets `flag` and `word`, and the lengths of the two texts as the store
 * counts them.
 * @param[in] key    NUL-terminated key, "controller.measure"
 * @param[in] text0  NUL-terminated text 0
 * @param[in] text1  NUL-terminated text 1
 * @return 0 on success; anything else on failure, with the record as it was
 */
int shf_set_key_value(const char *key, uint8_t flag, uint32_t word, const char *text0,
                      const char *text1);

/**
 * Removes the record of `key`.
 * @return 0 on success, and when there was no record; anything else on
 *         failure, with the record as it was
 */
int shf_del_key_value(const char *key);

#ifdef __cplusplus
}
#endif

#endif /* NORTH_PLATFORM_SHARED_HASH_FILE_H */

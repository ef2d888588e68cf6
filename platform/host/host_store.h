/*
 * Host stand-in of the gateway's shared store: the writer side that the
 * acquisition process and the tools use. The reader side is
 * shf_get_key_value() (../shared_hash_file.h).
 *
 * Location: the directory named by the environment variable
 * NORTH_STORE_DIR, or NORTH_HOST_STORE_DEFAULT_DIR when it is unset or
 * empty. north_store_open() names another directory explicitly.
 */
#ifndef NORTH_HOST_STORE_H
#define NORTH_HOST_STORE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define NORTH_HOST_STORE_ENV "NORTH_STORE_DIR"
#define NORTH_HOST_STORE_DEFAULT_DIR "/dev/shm/north-store"

/**
 * Opens (creating when missing) the store in `dir`, or in the configured
 * location when `dir` is NULL, for this process. Reopening another
 * directory closes the previous one. shf_get_key_value() opens the
 * configured location on its first call if this was not called.
 * @return 0, or an errno value / LMDB error code
 */
int north_store_open(const char *dir);

/** Closes the store of this process; a later call opens it again. */
void north_store_close(void);

/** Publishes a point; the header's lengths are strlen() of the texts. */
int north_store_put(const char *key, uint8_t flag, uint32_t word,
                    const char *text0, const char *text1);

/** Removes a point. @return 0, or MDB_NOTFOUND when absent, or an error */
int north_store_delete(const char *key);

/** Called for each key in order; a non-zero return stops the walk. */
typedef int (*north_store_key_fn)(void *ctx, const char *key, size_t len);

/** Walks the keys that start with `prefix` (NULL or "" for all). */
int north_store_list(const char *prefix, north_store_key_fn fn, void *ctx);

/** Text of a result of the functions above. */
const char *north_store_strerror(int rc);

#ifdef __cplusplus
}
#endif

#endif /* NORTH_HOST_STORE_H */

/*
 * Host stand-in of the gateway's shared store: the writer side that the
 * acquisition process and the tools use. The calls of the platform,
 * shf_get_key_value(), shf_set_key_value() and shf_del_key_value()
 * (../shared_hash_file.h), are implemented on it: the set as
 * north_store_put(), the delete as north_store_delete() with an absent
 * record counting as removed.
 *
 * Location: the directory named by the environment variable
 * NORTH_STORE_DIR, or NORTH_HOST_STORE_DEFAULT_DIR when it is unset or
 * empty. north_store_open() names another directory explicitly.
 *
 * Mode: a store made now gets files (data.mdb, lock.mdb) of the mode given
 * to north_store_open_mode(), else of NORTH_STORE_MODE (octal, e.g. 0664),
 * else 0660, and a directory with search bits where the files have read
 * bits; the umask applies to all. Every process that opens a store, a
 * reader too, writes lock.mdb, so a user that is to read the store needs
 * write access to it: run the acquisition side and the services as one
 * group, or give the store the mode that lets them in. An existing store
 * keeps its mode.
 *
 * Readers never make a store: shf_get_key_value() and
 * north_store_open_existing() fail with ENOENT, creating nothing, when the
 * location holds no data.mdb.
 *
 * The store is an LMDB environment in that directory (data.mdb, lock.mdb),
 * shared by every process that opens it: one writer at a time, any number
 * of readers that never block it.
 *
 * Record layout, one LMDB record per point in the main database:
 *
 *   key    the point key as given ("controller.measure"), without a
 *          terminator; 1 to 511 bytes (LMDB's key limit)
 *   value  offset 0   13 bytes  store_value_header: flag, word, text0_len,
 *                               text1_len, native byte order, packed
 *          offset 13  text0_len bytes of text 0
 *          then       text1_len bytes of text 1
 *
 * north_store_put() stores each text with its terminating NUL and counts
 * it in the length (text "abc": length 4): the refresh keeps at most a
 * length less one byte of a text, so the whole text survives. The reader
 * relies on no terminator in the map: it copies exactly the stored bytes
 * and terminates the copy itself. A value whose size is not
 * 13 + text0_len + text1_len is refused as malformed (EBADMSG) and
 * nothing is handed out.
 *
 * Caveats
 *  - One environment per process (LMDB allows no more): opening another
 *    directory closes the first. After fork() the child never touches the
 *    parent's environment; its first call opens the store afresh, at the
 *    same directory and in the same mode.
 *  - shf_get_key_value() alone opens the store read-only. The first write
 *    of such a process reopens it for writing.
 *  - Commits are not flushed to disk (MDB_NOSYNC): the store holds current
 *    values, which the acquisition side republishes; a crash of the
 *    machine may lose the last commits, never the file's consistency
 *    towards readers.
 *  - The map starts at NORTH_HOST_STORE_MAP_SIZE (or the size given to
 *    north_store_open_sized()) and doubles when full; readers in other
 *    processes follow the larger map on their next read.
 *
 * Results are 0, an errno value or an LMDB code (MDB_NOTFOUND and the
 * like); north_store_strerror() gives the text of each.
 *  ENOENT   no store at the location (directory or data file missing)
 *  EBADMSG  a malformed record
 *  EINVAL   a NULL argument
 *  ENOMEM   the texts for the caller could not be allocated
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
#define NORTH_HOST_STORE_MAP_SIZE ((size_t)64 << 20)
#define NORTH_HOST_STORE_MODE_ENV "NORTH_STORE_MODE"
#define NORTH_HOST_STORE_DEFAULT_MODE 0660

/**
 * Opens (creating when missing) the store in `dir`, or in the configured
 * location when `dir` is NULL, for reading and writing in this process.
 * The directory itself is made when missing; its parent must exist.
 * Reopening closes the previous environment; a failed open leaves the
 * store closed. shf_get_key_value() opens the configured location
 * read-only on its first call if this was not called.
 * @return 0, or an errno value / LMDB error code
 */
int north_store_open(const char *dir);

/**
 * As north_store_open(), and a store made now gets `mode` (0 for the
 * configured mode, see "Mode" above). The mode stays for later opens of
 * this process until another is given.
 */
int north_store_open_mode(const char *dir, unsigned mode);

/**
 * Opens the store in `dir` (or the configured location for NULL) for
 * reading only. @return 0, ENOENT when there is no store there (nothing
 * is made), or another error
 */
int north_store_open_existing(const char *dir);

/**
 * As north_store_open(), with the map at least `map_size` bytes (0 for
 * NORTH_HOST_STORE_MAP_SIZE). A larger map already in the file is kept.
 */
int north_store_open_sized(const char *dir, size_t map_size);

/**
 * Closes the store of this process and forgets its location; a later call
 * opens the configured location again. Other threads' calls wait for it.
 */
void north_store_close(void);

/**
 * Publishes a point, replacing its record in one commit: readers see the
 * old record or the new one, never a mix. The header's lengths are
 * strlen() + 1 of the texts (the terminators are stored and counted).
 * @return 0, EINVAL (a NULL argument), MDB_BAD_VALSIZE (empty or too long
 *         key), or another error
 */
int north_store_put(const char *key, uint8_t flag, uint32_t word, const char *text0,
                    const char *text1);

/** One point's record for north_store_put_many(). */
typedef struct north_store_record {
    const char *key;   /**< the point key, NUL-terminated */
    uint8_t flag;      /**< the header's flag byte */
    uint32_t word;     /**< the header's word */
    const char *text0; /**< text 0, NUL-terminated */
    const char *text1; /**< text 1, NUL-terminated */
} north_store_record;

/**
 * Publishes `count` records in one commit, each as north_store_put() would:
 * readers see all of them or none, and a failure publishes none. A later
 * record of a key replaces an earlier one.
 * @param[out] failed when not NULL and the result is not 0: the index of
 *             the record that failed, or `count` when the commit did
 * @return as north_store_put()
 */
int north_store_put_many(const north_store_record *records, size_t count, size_t *failed);

/** Removes a point. @return 0, or MDB_NOTFOUND when absent, or an error */
int north_store_delete(const char *key);

/**
 * Removes the record whose key is the `len` bytes at `key`, NUL bytes
 * included: a key that another writer made with a NUL in it, as
 * north_store_list() hands it out. @return as north_store_delete()
 */
int north_store_delete_key(const char *key, size_t len);

/**
 * Called for each key in order. `key` is NUL-terminated, `len` its length;
 * both are valid during the call only. A non-zero return stops the walk.
 */
typedef int (*north_store_key_fn)(void *ctx, const char *key, size_t len);

/**
 * Walks the keys that start with `prefix` (NULL or "" for all). The keys
 * are collected first, so `fn` may write to the store.
 * @return 0, or an error (no call of `fn` then)
 */
int north_store_list(const char *prefix, north_store_key_fn fn, void *ctx);

/** Text of a result of the functions above and of shf_get_key_value(). */
const char *north_store_strerror(int rc);

#ifdef __cplusplus
}
#endif

#endif /* NORTH_HOST_STORE_H */

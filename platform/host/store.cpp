// Placeholder until the LMDB store lands: every call fails.
#include "../shared_hash_file.h"
#include "host_store.h"

#include <cerrno>

extern "C" {
int shf_get_key_value(const char *, store_value_header *, char **) { return ENOSYS; }
int north_store_open(const char *) { return ENOSYS; }
void north_store_close(void) {}
int north_store_put(const char *, uint8_t, uint32_t, const char *, const char *) { return ENOSYS; }
int north_store_delete(const char *) { return ENOSYS; }
int north_store_list(const char *, north_store_key_fn, void *) { return ENOSYS; }
const char *north_store_strerror(int) { return "not implemented"; }
}

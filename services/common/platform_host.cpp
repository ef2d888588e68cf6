// The options' platform calls on the host: our stand-in log and store.
#include "options.h"
#include "store_check.h"

#include <lmdb.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "host/host_log.h"
#include "host/host_store.h"
#include "shared_hash_file.h"

namespace north::service
{

int platform_set_log_level(int level)
{
    north_host_log_set_threshold(level);
    return 0;
}

int platform_open_store(const char *dir)
{
    const int rc = north_store_open(dir);
    if (rc != 0) {
        std::fprintf(stderr, "--store %s: %s\n", dir, north_store_strerror(rc));
        return -1;
    }
    return 0;
}

store_look platform_look_at_store(const char *dir)
{
    store_look look;
    if (dir != nullptr && *dir != '\0') {
        look.where = dir;
    } else {
        const char *configured = std::getenv(NORTH_HOST_STORE_ENV);
        look.where = configured != nullptr && *configured != '\0' ? configured
                                                                  : NORTH_HOST_STORE_DEFAULT_DIR;
    }
    // Opened as the first read would open it, making nothing.
    const int rc = north_store_open_existing(look.where.c_str());
    if (rc == 0)
        return look;
    look.found = store_look::state::failing;
    look.reason = north_store_strerror(rc);
    if (rc == ENOENT) {
        // The store answers ENOENT for a data file it cannot see, which is
        // a store not made yet only when nothing else stands in the way: a
        // directory the user may not search, a file in the directory's place.
        struct stat info;
        const std::string data = look.where + "/data.mdb";
        int in_the_way = 0;
        if (stat(look.where.c_str(), &info) != 0)
            in_the_way = errno == ENOENT ? 0 : errno;
        else if (!S_ISDIR(info.st_mode))
            in_the_way = ENOTDIR;
        else if (stat(data.c_str(), &info) != 0 && errno != ENOENT)
            in_the_way = errno;
        if (in_the_way != 0)
            look.reason = std::strerror(in_the_way);
        else
            look.found = store_look::state::absent;
    }
    return look;
}

bool platform_store_fault(const char *key, std::string &reason)
{
    store_value_header header{};
    char *texts[2] = {nullptr, nullptr};
    const int rc = shf_get_key_value(key, &header, texts);
    if (rc == 0) {
        std::free(texts[0]);
        std::free(texts[1]);
        return false;
    }
    // No record under the key, or a malformed one: the key's own matter.
    if (rc == MDB_NOTFOUND || rc == EBADMSG)
        return false;
    reason = north_store_strerror(rc);
    return true;
}

} // namespace north::service

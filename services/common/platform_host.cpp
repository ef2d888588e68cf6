// The options' platform calls on the host: our stand-in log and store.
#include "options.h"

#include "host/host_log.h"
#include "host/host_store.h"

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

} // namespace north::service

// The options' platform calls on the gateway: its zlog configuration sets
// the log level and its store has one place, so neither option applies.
#include "options.h"

namespace north::service
{

int platform_set_log_level(int level)
{
    // --log-level not given keeps the default, which asks nothing.
    if (level != common_options{}.log_level)
        std::fprintf(stderr, "--log-level: ignored, the gateway's log configuration sets the "
                             "level\n");
    return 0;
}

int platform_open_store(const char *dir)
{
    std::fprintf(stderr, "--store %s: the gateway's store has no directory to choose\n", dir);
    return -1;
}

} // namespace north::service

// The options' platform calls on the gateway: its zlog configuration sets
// the log level and its store has one place, so neither option applies.
#include "options.h"
#include "store_check.h"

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

// The gateway's store has no open of its own and its read gives no reason
// that tells a failing store from a key without a record: it is taken as
// readable, and a failed read stays the point's.
store_look platform_look_at_store(const char *)
{
    store_look look;
    look.where = "the gateway's store";
    return look;
}

bool platform_store_fault(const char *, std::string &)
{
    return false;
}

} // namespace north::service

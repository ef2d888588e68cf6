// Kind 10, SNMP agent: the number of the object identifier's last arc. The
// keys are in protocols.cpp.
#define NORTH_LOG_SOURCE "config"

#include <cstring>

#include "common.h"
#include "config/protocols.h"
#include "log.h"

namespace north::config
{

int get_oid_index(const char *oid)
{
    const char *dot = oid != nullptr ? std::strrchr(oid, '.') : nullptr;
    if (dot == nullptr) {
        NORTH_ERROR("args is null");
        return -1;
    }
    char arc[32];
    strlcpy(arc, dot + 1, sizeof arc);
    return decimal_int(arc);
}

} // namespace north::config

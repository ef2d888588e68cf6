// The source name of the services' log lines.
#include "service_log.h"

namespace north::service
{

const char *log_source = "service";

} // namespace north::service

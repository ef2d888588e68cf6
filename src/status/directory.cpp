// The status directory: the one source compiled for each build of the
// library (libnorth.so, the tests' library), with the directory that
// build is for; every other source is compiled once for all of them.
#include "status/directory.h"

#ifndef NORTH_STATUS_DIR
#error "NORTH_STATUS_DIR must name the status directory"
#endif

namespace north::status
{

const char status_dir[] = NORTH_STATUS_DIR;

} // namespace north::status

// The status directory of this build of the library.
#ifndef NORTH_SRC_STATUS_DIRECTORY_H
#define NORTH_SRC_STATUS_DIRECTORY_H

namespace north::status
{

// The directory, ending in '/', that north_basic_status_create_file()
// makes when it is missing (status/directory.cpp).
extern const char status_dir[];

} // namespace north::status

#endif // NORTH_SRC_STATUS_DIRECTORY_H

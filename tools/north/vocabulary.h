// The names the platform's name parsers take (platform/common.h lists
// them). The platform keeps its tables to itself and answers name to code
// only, so the tool holds the documented names and asks the linked
// platform for each code: a name it does not know drops out.
#ifndef NORTH_TOOLS_VOCABULARY_H
#define NORTH_TOOLS_VOCABULARY_H

#include <vector>

#include "north_internal.h"

namespace north::tool
{

std::vector<name_code> data_type_names();   // "dataType", "northDataType"
std::vector<name_code> upload_mode_names(); // "measureUploadType"
std::vector<name_code> access_names();      // "readWrite"

} // namespace north::tool

#endif // NORTH_TOOLS_VOCABULARY_H

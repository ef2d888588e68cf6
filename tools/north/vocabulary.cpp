/*
 * Builds each list by passing candidate names to the platform parser for that kind and keeping, in
 * their given order, the ones that parse to a code other than 0.
 */
#include "vocabulary.h"

#include "common.h"
#include "north.h"

namespace north::tool
{

namespace
{

template <std::size_t N>
std::vector<name_code> known(const char *const (&names)[N], int (*parse)(const char *))
{
    std::vector<name_code> out;
    for (const char *name : names)
        if (const int code = parse(name); code != 0)
            out.push_back({name, code});
    return out;
}

} // namespace

std::vector<name_code> data_type_names()
{
    // The names of north.h's list, one per code.
#define NORTH_NAME_OF(name) #name,
    // The macro list expands to one string literal per entry, each with its comma, so a type added
    // there appears here unaided.
    static const char *const names[] = {NORTH_DATA_TYPES(NORTH_NAME_OF)};
#undef NORTH_NAME_OF
    static_assert(sizeof names / sizeof names[0] == NORTH_DATA_TYPE_COUNT, "a name per code");
    return known(names, prase_dataType);
}

std::vector<name_code> upload_mode_names()
{
    static const char *const names[] = {"periodic", "deadZone", "onChange"};
    return known(names, prase_sendType);
}

std::vector<name_code> access_names()
{
    static const char *const names[] = {"ro", "wo", "rw"};
    return known(names, prase_permission);
}

} // namespace north::tool

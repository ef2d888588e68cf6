#include "vocabulary.h"

#include "common.h"

namespace north::tool
{

namespace
{

template <std::size_t N>
std::vector<named_code> known(const char *const (&names)[N], int (*parse)(const char *))
{
    std::vector<named_code> out;
    for (const char *name : names)
        if (const int code = parse(name); code != 0)
            out.push_back({name, code});
    return out;
}

} // namespace

std::vector<named_code> data_type_names()
{
    static const char *const names[] = {"BIT",   "BYTE", "SINT",   "WORD",   "INT",
                                        "DWORD", "DINT", "FLOAT",  "STRING", "BCD",
                                        "ULONG", "LONG", "DOUBLE", "BCD32"};
    return known(names, prase_dataType);
}

std::vector<named_code> upload_mode_names()
{
    static const char *const names[] = {"periodic", "deadZone", "onChange"};
    return known(names, prase_sendType);
}

std::vector<named_code> access_names()
{
    static const char *const names[] = {"ro", "wo", "rw"};
    return known(names, prase_permission);
}

} // namespace north::tool

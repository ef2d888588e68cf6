/*
 * Looks up rows of the config protocol table by name, by number or by the keys of a parsed table,
 * and turns a record's address columns into texts and ranges. Records are read as raw bytes at the
 * offsets a row holds, so the row and the record passed together must belong to the same kind. The
 * lookups return a pointer to the first matching row, or nullptr when none matches.
 */
#include "protocols.h"

#include <charconv>
#include <cstring>

namespace north::tool
{

namespace
{

std::int32_t int32_at(const void *record, std::size_t offset)
{
    // Copying the bytes avoids a cast to an int32 pointer, which would depend on the alignment and
    // type of the record's storage.
    std::int32_t value;
    std::memcpy(&value, static_cast<const char *>(record) + offset, sizeof value);
    return value;
}

} // namespace

const char *modbus_area(std::int32_t function)
{
    // The read functions of the Modbus application protocol, 6.1 to 6.4.
    switch (function) {
    case 1: return "coils";
    case 2: return "discrete inputs";
    case 3: return "holding registers";
    case 4: return "input registers";
    default: return "addresses";
    }
}

std::string address_of(const protocol &kind, const void *record)
{
    std::string address;
    for (const auto &part : kind.address) {
        address += part.label;
        if (part.text) {
            // The cell is appended up to its NUL, so text columns must be terminated within the
            // record.
            address += static_cast<const char *>(record) + part.offset;
            continue;
        }
        const std::int32_t value = int32_at(record, part.offset);
        // A code missing from the part's name table falls back to its decimal number, so unknown
        // codes still give distinct texts.
        const name_code *name = part.names != nullptr ? find_code(*part.names, value) : nullptr;
        address += name != nullptr ? name->name : std::to_string(value);
    }
    return address;
}

bool range_of(const protocol &kind, const void *record, address_range *out)
{
    if (kind.range == nullptr)
        return false;
    const std::int32_t first = int32_at(record, kind.range->first);
    const std::int32_t last = int32_at(record, kind.range->last);
    // An end below the start covers the start alone; check warns of it.
    *out = {int32_at(record, kind.range->function), first, last < first ? first : last};
    return true;
}

const protocol *find_protocol(std::string_view text)
{
    int kind = 0;
    const char *end = text.data() + text.size();
    // Only a text consumed to its end counts as a number: "1" is compared with the kind numbers,
    // "1x" with the names.
    const bool numeric = !text.empty() && std::from_chars(text.data(), end, kind).ptr == end;
    for (const protocol &row : config::protocols())
        if (numeric ? row.kind == kind : text == row.name)
            return &row;
    return nullptr;
}

std::string protocol_names()
{
    std::string names;
    for (const protocol &row : config::protocols()) {
        if (!names.empty())
            names += ", ";
        names += row.name;
        names += " (" + std::to_string(row.kind) + ")";
    }
    return names;
}

const protocol *guess_protocol(const json_t *table)
{
    std::size_t index;
    const json_t *object;
    // Objects form the outer loop, so the earliest object with a signature key decides, and table
    // row order only breaks ties within it.
    json_array_foreach(table, index, object)
    {
        for (const protocol &row : config::protocols())
            if (row.signature_key != nullptr &&
                json_object_get(object, row.signature_key) != nullptr)
                return &row;
    }
    return nullptr;
}

} // namespace north::tool

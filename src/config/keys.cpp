// Fills a C record from a JSON object by walking a table of rows: a row's condition is tested, its
// key looked up and type-checked, and the value converted, stored at a byte offset and echoed to
// the debug log. Lookups go through key_reader, which logs the error line itself, so callers only
// pass the failure on. Conditions and derived fields read what earlier rows left in the record,
// which makes table order significant.
#define NORTH_LOG_SOURCE "config"

#include "config/keys.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "decimal.h"
#include "log.h"

namespace north::config
{

namespace
{

bool has_type(const json_t *value, key_type type)
{
    return type == key_type::text ? json_is_string(value) : json_is_number(value);
}

// The error lines carry one argument, prefix + key. It is put together
// only on the failure path.
enum class key_error { missing, bad_type };

void log_key_error(const char *func, key_error error, const char *prefix, const char *key)
{
    if (!NORTH_ZLOG_ENABLED(ilogger, ZLOG_LEVEL_ERROR))
        return;
    char argument[320];
    std::snprintf(argument, sizeof argument, "%s%s", prefix, key);
    if (error == key_error::missing)
        NORTH_LOG_FUNC(func, ZLOG_LEVEL_ERROR, "Cannot find json key %s in the object", argument);
    else
        NORTH_LOG_FUNC(func, ZLOG_LEVEL_ERROR, "Bad json data type of %s", argument);
}

// The offset counts bytes, hence the step through char *. T must be the field's real type; a row
// whose kind and offset disagree could write over neighbouring fields.
template <typename T> T *field(void *record, std::size_t offset)
{
    return reinterpret_cast<T *>(static_cast<char *>(record) + offset);
}

} // namespace

const json_t *key_reader::find(const char *key, key_type type, const char *prefix) const
{
    // json_object_get() answers NULL for a non-object, so such an object
    // has every key missing.
    const json_t *value = json_object_get(object_, key);
    // A key present with JSON null is not nullptr here, so it goes on to the type check and is
    // logged as a bad type, not as missing.
    if (value == nullptr) {
        log_key_error(func_, key_error::missing, prefix, key);
        return nullptr;
    }
    if (!has_type(value, type)) {
        log_key_error(func_, key_error::bad_type, prefix, key);
        return nullptr;
    }
    return value;
}

const char *key_reader::text(const char *key, const char *prefix) const
{
    const json_t *value = find(key, key_type::text, prefix);
    return value != nullptr ? json_string_value(value) : nullptr;
}

bool key_reader::number(const char *key, std::int32_t *out, const char *prefix) const
{
    const json_t *value = find(key, key_type::number, prefix);
    if (value == nullptr)
        return false;
    *out = low32(value);
    return true;
}

std::int32_t low32(const json_t *number)
{
    // json_integer_value() reads a real as 0; a 32-bit field keeps the low
    // bits of the 64-bit integer, with no range check.
    const auto wide = static_cast<std::uint64_t>(json_integer_value(number));
    // Going through unsigned keeps the bit pattern: 4294967295 becomes -1 and 4294967297 becomes
    // 1.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(wide));
}

std::int32_t decimal_int(const char *text)
{
    const long long value = decimal_atoll(text); // strtoll(text, nullptr, 10)
    // Clamped before the cast: 3000000000 gives 2147483647 instead of wrapping to a negative
    // number.
    if (value > INT32_MAX)
        return INT32_MAX;
    if (value < INT32_MIN)
        return INT32_MIN;
    return static_cast<std::int32_t>(value);
}

int read_rows(const key_reader &reader, void *record, span<const key_row> rows)
{
    const bool echo_on = NORTH_ZLOG_ENABLED(ilogger, ZLOG_LEVEL_DEBUG);
    for (const key_row &row : rows) {
        // The condition sees the record as filled so far. A skipped row needs no key in the JSON,
        // stores nothing and echoes nothing.
        if (row.when != nullptr && !row.when(record))
            continue;

        const char *text = nullptr;
        // Numbers go straight into the field here, so the switch below has nothing left to do for
        // them.
        if (row.how == store_as::number) {
            if (!reader.number(row.key, field<std::int32_t>(record, row.offset), row.prefix))
                return -1;
        } else if (row.how != store_as::derived) {
            text = reader.text(row.key, row.prefix);
            if (text == nullptr)
                return -1;
        }

        switch (row.how) {
        // A text of row.size bytes or more is cut to row.size - 1 and terminated, without failing
        // the parse.
        case store_as::copy: strlcpy(field<char>(record, row.offset), text, row.size); break;
        case store_as::code: *field<std::int32_t>(record, row.offset) = row.code(text); break;
        case store_as::real: *field<double>(record, row.offset) = decimal_atof(text); break;
        case store_as::derived: row.derive(record); break;
        case store_as::number: break;
        }

        if (row.label == nullptr || !echo_on)
            continue;
        const char *func = reader.func();
        const char *label = row.label;
        switch (row.how) {
        case store_as::copy:
        // A derived field is printed as a string, so a derived row that fills an int32 must have a
        // null label.
        case store_as::derived:
            NORTH_LOG_FUNC(func, ZLOG_LEVEL_DEBUG, "%s%s", label, field<char>(record, row.offset));
            break;
        case store_as::code:
            if (row.echo_code)
                NORTH_LOG_FUNC(func, ZLOG_LEVEL_DEBUG, "%s%d", label,
                               *field<std::int32_t>(record, row.offset));
            else
                NORTH_LOG_FUNC(func, ZLOG_LEVEL_DEBUG, "%s%s", label, text);
            break;
        case store_as::real:
            NORTH_LOG_FUNC(func, ZLOG_LEVEL_DEBUG, "%s%0.2f", label,
                           *field<double>(record, row.offset));
            break;
        case store_as::number:
            NORTH_LOG_FUNC(func, ZLOG_LEVEL_DEBUG, "%s%d", label,
                           *field<std::int32_t>(record, row.offset));
            break;
        }
    }
    return 0;
}

} // namespace north::config

// The JSON rules every mapping-table parser shares, in one place:
//  - keys are looked up by exact name; a non-object counts as having none
//  - a text key holds a JSON string; a number key a JSON integer or real,
//    read with json_integer_value() (a real reads as 0), low 32 bits kept
//  - a missing key logs "Cannot find json key %s in the object", a mistyped
//    one "Bad json data type of %s", with the argument text prefix + key
//  - the first failure ends the parse; each field is echoed at debug level
//    right after it is stored
// A parser is a table of key_rows walked by read_rows(); what is truly its
// own (node-id split, name lookups) it writes around the table.
#ifndef NORTH_SRC_CONFIG_KEYS_H
#define NORTH_SRC_CONFIG_KEYS_H

#include <cstddef>
#include <cstdint>

#include <jansson.h>

namespace north::config
{

inline constexpr const char default_prefix[] = "mapping_table ";

enum class key_type : std::uint8_t { text, number };

// Reads the keys of one object, logging on behalf of the function `func`.
class key_reader
{
  public:
    key_reader(const json_t *object, const char *func) : object_(object), func_(func) {}

    // The value of `key` if it is present and of `type`; otherwise logs the
    // error line and returns nullptr.
    const json_t *find(const char *key, key_type type, const char *prefix = default_prefix) const;

    // A text key's UTF-8 text, or nullptr after the error line.
    const char *text(const char *key, const char *prefix = default_prefix) const;

    // A number key's low 32 bits into *out; false after the error line.
    bool number(const char *key, std::int32_t *out, const char *prefix = default_prefix) const;

    const char *func() const { return func_; }

  private:
    const json_t *object_;
    const char *func_;
};

// Low 32 bits of a JSON number, as a 32-bit field stores it.
std::int32_t low32(const json_t *number);

// A decimal text read as atoi() reads it (leading white space, one sign,
// digits up to the first other byte, 0 without digits), but saturated to
// the 32-bit range, so an out-of-range number gives the same answer on
// every target instead of what the width of `long` happens to make of it.
std::int32_t decimal_int(const char *text);

// How a row stores what it read.
enum class store_as : std::uint8_t {
    copy,    // text, strlcpy into a char[size] field; echo the stored field
    code,    // text, int32 = code(text); echo the JSON text or the code
    real,    // text, double = atof(text); echo the stored field
    number,  // number, low 32 bits into an int32; echo the stored field
    derived, // no key: derive(record) computes the field; echo it (text)
};

// One key of a parser's table. Build rows with the constexpr helpers below.
struct key_row {
    const char *key;
    store_as how;
    std::size_t offset;               // field within the record
    std::size_t size;                 // field size of a copied text
    const char *echo;                 // debug format, nullptr for none
    bool echo_json_text;              // code rows: echo the text, not the code
    int (*code)(const char *);        // code rows
    void (*derive)(void *record);     // derived rows
    bool (*when)(const void *record); // the row is read only when true
    const char *prefix;               // of the argument text in error lines

    constexpr key_row only_when(bool (*condition)(const void *)) const
    {
        key_row row = *this;
        row.when = condition;
        return row;
    }
    constexpr key_row with_prefix(const char *argument_prefix) const
    {
        key_row row = *this;
        row.prefix = argument_prefix;
        return row;
    }
};

constexpr key_row copy_row(const char *key, std::size_t offset, std::size_t size, const char *echo)
{
    return {key,   store_as::copy, offset,  size,    echo,
            false, nullptr,        nullptr, nullptr, default_prefix};
}
constexpr key_row code_row(const char *key, std::size_t offset, int (*code)(const char *),
                           const char *echo, bool echo_json_text)
{
    return {key,     store_as::code, offset,        0, echo, echo_json_text, code,
            nullptr, nullptr,        default_prefix};
}
constexpr key_row real_row(const char *key, std::size_t offset, const char *echo)
{
    return {key, store_as::real, offset, 0, echo, false, nullptr, nullptr, nullptr, default_prefix};
}
constexpr key_row number_row(const char *key, std::size_t offset, const char *echo)
{
    return {key,   store_as::number, offset,  0,       echo,
            false, nullptr,          nullptr, nullptr, default_prefix};
}
constexpr key_row derived_row(std::size_t offset, void (*derive)(void *), const char *echo)
{
    return {nullptr, store_as::derived, offset, 0,       echo,
            false,   nullptr,           derive, nullptr, default_prefix};
}

// The printf conversion an echo format must hold for the row's argument:
// one conversion, and of the right type. Checked at compile time over every
// table, since read_rows() passes these formats to the log call at run time.
constexpr char echo_conversion(const key_row &row)
{
    switch (row.how) {
    case store_as::copy:
    case store_as::derived: return 's';
    case store_as::code: return row.echo_json_text ? 's' : 'd';
    case store_as::real: return 'f';
    case store_as::number: return 'd';
    }
    return 0;
}

constexpr bool echo_format_fits(const key_row &row)
{
    if (row.echo == nullptr)
        return true;
    int conversions = 0;
    for (const char *p = row.echo; *p != '\0'; ++p) {
        if (*p != '%')
            continue;
        ++p;
        while (*p == '-' || *p == '+' || *p == ' ' || *p == '#' || *p == '0' ||
               (*p >= '1' && *p <= '9') || *p == '.')
            ++p;
        if (*p != echo_conversion(row))
            return false;
        ++conversions;
    }
    return conversions == 1;
}

template <std::size_t N> constexpr bool echo_formats_fit(const key_row (&rows)[N])
{
    for (const auto &row : rows)
        if (!echo_format_fits(row))
            return false;
    return true;
}

// Reads, stores and echoes `rows` in order into `record`.
// @return 0, or -1 after the first failing key's error line
int read_rows(const key_reader &reader, void *record, const key_row *rows, std::size_t count);

template <std::size_t N>
int read_rows(const key_reader &reader, void *record, const key_row (&rows)[N])
{
    static_assert(N > 0);
    return read_rows(reader, record, rows, N);
}

} // namespace north::config

#endif // NORTH_SRC_CONFIG_KEYS_H

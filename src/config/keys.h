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

#include "../table.h"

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

// How a row stores what it read, and how it echoes it: the row's label,
// then the value as "%s" (a text), "%d" (an int32) or "%0.2f" (a double).
enum class store_as : std::uint8_t {
    copy,    // text, strlcpy into a char[size] field; echo the stored field
    code,    // text, int32 = code(text); echo the JSON text, or the code
    real,    // text, double = atof(text); echo the stored field
    number,  // number, low 32 bits into an int32; echo the stored field
    derived, // no key: derive(record) computes the field; echo it (text)
};

// The values a protocol's standard allows in a number key, and the
// standard, for tools that warn of a value outside it.
struct number_range {
    std::int64_t low;
    std::int64_t high;
    const char *standard;
};

// One key of a parser's table. The helpers below set the parts every row
// of a kind needs; the setters add the optional ones.
struct key_row {
    const char *key = nullptr; // nullptr for a derived row
    store_as how = store_as::copy;
    std::size_t offset = 0;               // field within the record
    std::size_t size = 0;                 // field size of a copied text
    const char *label = nullptr;          // echo: this, then the value; nullptr for none
    bool echo_code = false;               // code rows: echo the code, not the JSON text
    int (*code)(const char *) = nullptr;  // code rows
    void (*derive)(void *) = nullptr;     // derived rows
    bool (*when)(const void *) = nullptr; // the row is read only when true
    const char *prefix = default_prefix;  // of the argument text in error lines
    // For tools that describe the key: what it means, and the names its
    // code function knows (another name reads as code 0).
    const char *note = nullptr;
    const name_table *names = nullptr;
    const number_range *range = nullptr; // number rows
    const char *field = nullptr;         // a derived row's field name, for tools that show records

    constexpr key_row only_when(bool (*condition)(const void *)) const
    {
        return with(*this, &key_row::when, condition);
    }
    constexpr key_row with_prefix(const char *text) const
    {
        return with(*this, &key_row::prefix, text);
    }
    constexpr key_row echoing_code() const { return with(*this, &key_row::echo_code, true); }
    constexpr key_row noted(const char *text) const { return with(*this, &key_row::note, text); }
    constexpr key_row named(const name_table *known) const
    {
        return with(*this, &key_row::names, known);
    }
    constexpr key_row ranged(const number_range *allowed) const
    {
        return with(*this, &key_row::range, allowed);
    }
    constexpr key_row as_field(const char *name) const
    {
        return with(*this, &key_row::field, name);
    }
};

// The parts every row has; the helpers below add those of its kind.
constexpr key_row row_of(store_as how, const char *key, std::size_t offset, const char *label)
{
    key_row row;
    row.how = how;
    row.key = key;
    row.offset = offset;
    row.label = label;
    return row;
}
constexpr key_row copy_row(const char *key, std::size_t offset, std::size_t size, const char *label)
{
    return with(row_of(store_as::copy, key, offset, label), &key_row::size, size);
}
constexpr key_row code_row(const char *key, std::size_t offset, int (*code)(const char *),
                           const char *label)
{
    return with(row_of(store_as::code, key, offset, label), &key_row::code, code);
}
constexpr key_row real_row(const char *key, std::size_t offset, const char *label)
{
    return row_of(store_as::real, key, offset, label);
}
constexpr key_row number_row(const char *key, std::size_t offset, const char *label)
{
    return row_of(store_as::number, key, offset, label);
}
constexpr key_row derived_row(std::size_t offset, void (*derive)(void *), const char *label)
{
    return with(row_of(store_as::derived, nullptr, offset, label), &key_row::derive, derive);
}

// Reads, stores and echoes `rows` in order into `record`.
// @return 0, or -1 after the first failing key's error line
int read_rows(const key_reader &reader, void *record, span<const key_row> rows);

// A key read by a parser written as code, in the order it is read, for
// tools that describe the mapping table. `closed`: the parser refuses a
// name that `names` does not hold.
struct custom_key {
    const char *key;
    key_type type;
    const char *note = nullptr;
    const name_table *names = nullptr;
    bool closed = false;
    const number_range *range = nullptr; // number keys
};

} // namespace north::config

#endif // NORTH_SRC_CONFIG_KEYS_H

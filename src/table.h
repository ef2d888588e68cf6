// Small pieces the library's tables share with the host platform and the
// north tool: a view of a constant array, the setter of table rows, and the
// {name, code} table of a name parser with its one lookup. Header-only,
// for internal use.
#ifndef NORTH_SRC_TABLE_H
#define NORTH_SRC_TABLE_H

#include <cstddef>
#include <string_view>

namespace north
{

// A constant array seen as first element and count; empty by default.
template <typename T> class span
{
  public:
    constexpr span() = default;
    template <std::size_t N> constexpr span(T (&items)[N]) : items_(items), count_(N) {}

    constexpr T *begin() const { return items_; }
    constexpr T *end() const { return items_ + count_; }
    constexpr std::size_t size() const { return count_; }
    constexpr bool empty() const { return count_ == 0; }
    constexpr T &operator[](std::size_t index) const { return items_[index]; }

  private:
    T *items_ = nullptr;
    std::size_t count_ = 0;
};

// A copy of `row` with `member` set to `value`: the one setter behind the
// named setters of the constexpr tables.
template <typename Row, typename Value, typename Given>
constexpr Row with(Row row, Value Row::*member, Given value)
{
    row.*member = value;
    return row;
}

// One name a name parser knows, and its code. The name's length is known
// at compile time, so a lookup compares lengths before bytes.
struct name_code {
    std::string_view name;
    int code;
};

using name_table = span<const name_code>;

// The row of `name`, compared exactly and with case; nullptr for NULL or a
// name the table does not hold. (Some tables give 0 a name, so the row and
// not the code tells a miss.)
inline const name_code *find_name(name_table table, const char *name)
{
    if (name == nullptr)
        return nullptr;
    const std::string_view wanted(name);
    for (const auto &row : table)
        if (row.name == wanted)
            return &row;
    return nullptr;
}

// The first row of `code`, or nullptr.
inline const name_code *find_code(name_table table, int code)
{
    for (const auto &row : table)
        if (row.code == code)
            return &row;
    return nullptr;
}

} // namespace north

#endif // NORTH_SRC_TABLE_H

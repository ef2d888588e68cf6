// The data-type table (one row per northDataType code; the Modbus slave's
// register encoder and decoder read it too), a point's access, its value
// in one uniform form, and the text of a written value.
#ifndef NORTH_SERVICE_DATA_TYPES_H
#define NORTH_SERVICE_DATA_TYPES_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "north.h"

namespace north::service
{

enum class type_kind {
    bit,     /**< BIT: 0 or 1 (a cell holding any other value reads as 1) */
    integer, /**< two's complement integers */
    real,    /**< IEEE 754 float or double */
    text,    /**< STRING */
    bcd      /**< packed BCD: four (BCD) or eight (BCD32) decimal digits */
};

/**
 * One row per northDataType code: what the services add to each type of
 * north.h's NORTH_DATA_TYPES, whose name it takes.
 */
struct data_type {
    std::int32_t code;     /**< NORTH_TYPE_* */
    const char *name;      /**< the type's name in NORTH_DATA_TYPES: "BIT", "BYTE", ... */
    type_kind kind;        /**< how the value is read and encoded */
    int bits;              /**< width of the cell in bits; 0 for STRING */
    bool is_signed;        /**< signed integer (SINT, INT, DINT, LONG) */
    int registers;         /**< 16-bit registers; 0: STRING takes its range */
    std::int64_t min, max; /**< writable range of integer, bit and BCD kinds */
};

/**
 * Whether `rows`, a table that extends north.h's data types by code, has
 * one row per type of NORTH_DATA_TYPES, in code order (each row's `code`
 * member its type's): such a table checks itself with a static_assert, so
 * that a type added to the header without its row fails to build.
 */
template <typename Row, std::size_t N> constexpr bool one_row_per_type(const Row (&rows)[N])
{
#define NORTH_SERVICE_CODE_OF(type) NORTH_TYPE_##type,
    constexpr std::int32_t codes[] = {NORTH_DATA_TYPES(NORTH_SERVICE_CODE_OF)};
#undef NORTH_SERVICE_CODE_OF
    if (N != sizeof codes / sizeof codes[0] || N != NORTH_DATA_TYPE_COUNT)
        return false;
    for (std::size_t i = 0; i < N; ++i)
        if (rows[i].code != codes[i])
            return false;
    return true;
}

/**
 * The row of `code`, or nullptr for a code outside 1 to
 * NORTH_DATA_TYPE_COUNT. ULONG's range
 * is all of int64: its 64 bits travel as a signed 64-bit integer (the
 * library's uniform form), so every bit pattern is a valid ULONG.
 */
const data_type *data_type_of(std::int32_t code);

/* ---------------------------------------------------------------------- */
/* access                                                                 */
/* ---------------------------------------------------------------------- */

/*
 * What a point's access code (readWrite, NORTH_ACCESS_*) lets a client do.
 * A wo point is written, never read; an rw or wo point is written; any
 * other code is read-only.
 */
inline bool point_readable(const mapping_table_entry &entry)
{
    return entry.readWrite != NORTH_ACCESS_WO;
}
inline bool point_writable(const mapping_table_entry &entry)
{
    return entry.readWrite == NORTH_ACCESS_WO || entry.readWrite == NORTH_ACCESS_RW;
}

/* ---------------------------------------------------------------------- */
/* uniform values                                                         */
/* ---------------------------------------------------------------------- */

/** A point's value in its kind's form; only the member of `form` counts. */
struct point_value {
    enum class shape { integer, real, text } form = shape::integer;
    std::int64_t integer = 0; /**< bit, integer and BCD kinds (all 64 bits of ULONG) */
    double real = 0;          /**< real kind */
    std::string text;         /**< text kind */
};

/**
 * Reads cell `cell` (0: value[0], the latest; other: value[1], the
 * uploaded value after the dead zone) of a refreshed entry. An entry that
 * was never refreshed successfully reads 0, 0.0 or "" (a zero-filled
 * entry holds 0; a text cell without a buffer reads empty). A code without
 * a row reads integer 0.
 */
point_value read_point(const mapping_table_entry &entry, int cell);

/**
 * Writes into `text` the decimal text (or, for STRING, the text) that the
 * acquisition side publishes for `value` of `type`, so that the next
 * refresh stores exactly that value. Integers are range-checked against
 * the row's min and max (a BIT takes 0 and 1 only; BCD 0 to 9999); a ULONG
 * at or above 2^63 is written as its two's-complement signed decimal, which
 * the refresh's atoll reads back into the same 64 bits. FLOAT and DOUBLE
 * are written with 9 and 17 significant digits (they read back exactly);
 * NaN is refused, and so is a FLOAT beyond the float's range (it would
 * read back as an infinity); the infinities are written as "inf", "-inf",
 * which read back as themselves.
 * @return 0, or -1 when the value is out of the type's range or of the
 *         wrong form (nothing logged: the caller answers its protocol's
 *         refusal)
 */
int value_text(const data_type &type, const point_value &value, std::string &text);

} // namespace north::service

#endif /* NORTH_SERVICE_DATA_TYPES_H */

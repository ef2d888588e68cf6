// atoll() and atof() of store and configuration texts, with an exact fast
// path for the plain decimals that nearly every text is. A refresh converts
// two texts per point many times a second, and the libc conversions are
// general (locales, hexadecimal, infinities, any precision): glibc's strtoll
// alone costs more instructions than the rest of a numeric refresh.
//
// The fast path answers only where its result is bit for bit the libc one
// and hands every other text to libc:
//  - blanks: the six ASCII white-space bytes, which are white space in every
//    locale; any other leading byte that is not a sign or digit goes to libc
//  - integers: at most 18 digits, so no overflow (libc saturates longer
//    ones, with ERANGE)
//  - reals: digits with at most one '.', at most 19 significant digits, a
//    mantissa (the digits without the '.') of at most 2^53 and at most 22
//    digits after the '.', no exponent, no hexadecimal, and the locale's
//    radix character '.'. Such a value is m / 10^k with m and 10^k both exact
//    doubles, so the one division rounds exactly as libc's correctly
//    rounded conversion does, in any rounding mode (Clinger's fast path).
#ifndef NORTH_SRC_DECIMAL_H
#define NORTH_SRC_DECIMAL_H

#include <cfloat>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <langinfo.h>

namespace north {

namespace decimal_detail {

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

inline const char *skip_blanks(const char *p)
{
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        ++p;
    return p;
}

} // namespace decimal_detail

// atoll(text).
inline long long decimal_atoll(const char *text)
{
    using namespace decimal_detail;
    const char *p = skip_blanks(text);
    const bool negative = *p == '-';
    if (*p == '-' || *p == '+')
        ++p;
    if (!is_digit(*p))
        return std::atoll(text);
    std::uint64_t value = 0;
    for (int digits = 0; is_digit(*p); ++digits, ++p) {
        if (digits == 18)
            return std::atoll(text);
        value = value * 10 + static_cast<std::uint64_t>(*p - '0');
    }
    return negative ? -static_cast<long long>(value) : static_cast<long long>(value);
}

// atof(text).
inline double decimal_atof(const char *text)
{
    using namespace decimal_detail;
#if FLT_EVAL_METHOD != 0
    // Excess precision (x87) would round twice.
    return std::atof(text);
#else
    static constexpr double powers_of_ten[] = {
        1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
        1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    const char *p = skip_blanks(text);
    const bool negative = *p == '-';
    if (*p == '-' || *p == '+')
        ++p;

    // The digits without the '.' make the mantissa; the value is
    // mantissa / 10^fraction, fraction being the number of digits after the
    // '.'. Leading zeros are not significant and are skipped first, so that
    // each digit costs a multiply-add. More than 19 significant digits may
    // wrap the mantissa: such a text is libc's anyway.
    const char *const start = p;
    while (*p == '0')
        ++p;
    std::uint64_t mantissa = 0;
    const char *digits = p;
    for (; is_digit(*p); ++p)
        mantissa = mantissa * 10 + static_cast<std::uint64_t>(*p - '0');
    std::ptrdiff_t significant = p - digits;
    bool any_digit = p != start;
    std::ptrdiff_t fraction = 0;
    if (*p == '.') {
        const char *const point = ++p;
        if (significant == 0)
            while (*p == '0')
                ++p;
        digits = p;
        for (; is_digit(*p); ++p)
            mantissa = mantissa * 10 + static_cast<std::uint64_t>(*p - '0');
        significant += p - digits;
        fraction = p - point;
        any_digit = any_digit || fraction > 0;
    }
    // "inf", "nan", hexadecimal ("0x..."), exponents and texts without a
    // digit are libc's; so is every text in a locale with another radix.
    if (!any_digit || *p == 'e' || *p == 'E' || *p == 'x' || *p == 'X' || significant > 19 ||
        mantissa > (std::uint64_t{1} << 53) || fraction > 22)
        return std::atof(text);
    // Checked whatever the text holds: in a locale whose radix is ',' the
    // ',' that ended the digits may be the decimal point.
    const char *radix = nl_langinfo(RADIXCHAR);
    if (radix[0] != '.' || radix[1] != '\0')
        return std::atof(text);
    // The sign goes on before the division: in a directed rounding mode a
    // negative quotient rounds the other way than its magnitude does. The
    // mantissa converts as a signed integer (exact: it is at most 2^53):
    // clang turns an unsigned 64-bit one into a double by subtracting
    // 2^52 from a biased double, which makes 0 into -0 when rounding
    // downward.
    const double magnitude = static_cast<double>(static_cast<std::int64_t>(mantissa));
    const double signed_mantissa = negative ? -magnitude : magnitude;
    return signed_mantissa / powers_of_ten[fraction];
#endif
}

} // namespace north

#endif // NORTH_SRC_DECIMAL_H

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
//  - reals: digits with at most one '.', at most 19 digits in all,
//    leading zeros counted (so the mantissa m, the digits without the '.',
//    fits 64 bits, and k, the digits after the '.', is at most 19), no
//    exponent, no hexadecimal, and the locale's radix character '.' (asked
//    once for the texts of one radix_check: a refresh asks once for its two
//    texts). The value is m / 10^k. For m up to 2^53 both are
//    exact doubles, and the one division rounds exactly as libc's correctly
//    rounded conversion does, in any rounding mode (Clinger's fast path).
//    A larger m (the 17-digit texts of %.17g) is divided as integers by
//    5^k, exactly, and the quotient rounded once by a floating-point
//    addition that sees all that decides the rounding (see exact_quotient).
#ifndef NORTH_SRC_DECIMAL_H
#define NORTH_SRC_DECIMAL_H

#include <cfloat>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <langinfo.h>

namespace north
{

namespace decimal_detail
{

// The digit's value, or a value above 9 for any other byte.
inline unsigned digit_of(char c)
{
    return static_cast<unsigned>(static_cast<unsigned char>(c)) - '0';
}

// Every blank is at most ' ' (so is the terminator): a first byte above it,
// a digit or a sign as nearly always, costs one test.
inline const char *skip_blanks(const char *p)
{
    while (
        static_cast<unsigned char>(*p) <= ' ' &&
        (*p == ' ' || static_cast<unsigned>(static_cast<unsigned char>(*p) - '\t') <= '\r' - '\t'))
        ++p;
    return p;
}

// Past the blanks and the one sign that may begin `text`; `negative`
// tells whether the sign was '-'.
inline const char *skip_blanks_and_sign(const char *text, bool &negative)
{
    const char *p = skip_blanks(text);
    negative = *p == '-';
    if (*p == '-' || *p == '+')
        ++p;
    return p;
}

// Adds the digits from p on to `value`, as long as they go, and moves p
// past them. @return how many there were
inline std::size_t add_digits(const char *&p, std::uint64_t &value)
{
    const char *const first = p;
    for (unsigned d; (d = digit_of(*p)) <= 9; ++p)
        value = value * 10 + d;
    return static_cast<std::size_t>(p - first);
}

// The double nearest m / 10^k in the current rounding mode, for
// 2^53 < m < 2^64 and k <= 22, with the sign of `negative`.
//
// 10^k = 5^k * 2^k and 5^22 < 2^52, so long division of m by q = 5^k in
// 64-bit integers (in one or two steps for the 17-digit texts) gives
// quotient bits Q and a remainder r with
// m / q = (Q + r / q) * 2^-t, t the bits shifted in. Q is taken to b >= 54
// bits; its top 53 bits are `hi`, the b - 53 below them L. The rounding of
// the exact value to 53 bits depends only on L + r/q against 0 and against
// the half-way point 2^(b-54), an integer; L + 1/2 for a non-zero
// remainder stands in the same place. So hi * 2^x + (2L + sticky) * 2^(x-1)
// of exact doubles, rounded by one addition, is the correctly rounded
// result in every rounding mode, as libc's is.
inline double exact_quotient(std::uint64_t m, int k, bool negative)
{
    static constexpr std::uint64_t powers_of_five[] = {
        1ull,
        5ull,
        25ull,
        125ull,
        625ull,
        3125ull,
        15625ull,
        78125ull,
        390625ull,
        1953125ull,
        9765625ull,
        48828125ull,
        244140625ull,
        1220703125ull,
        6103515625ull,
        30517578125ull,
        152587890625ull,
        762939453125ull,
        3814697265625ull,
        19073486328125ull,
        95367431640625ull,
        476837158203125ull,
        2384185791015625ull,
    };
    const std::uint64_t q = powers_of_five[k];
    // r < q, so r shifted by the leading zeros of q stays within 64 bits.
    const int room = __builtin_clzll(q);
    std::uint64_t quotient = m / q;
    std::uint64_t remainder = m % q;
    int shifted = 0;
    int bits = 64 - __builtin_clzll(quotient | 1);
    while (bits < 54) {
        // The quotient's new bits are (r << step) / q < 2^step: they fill
        // the `step` bits shifted in, and the quotient stays within 64.
        const int step = 64 - bits < room ? 64 - bits : room;
        const std::uint64_t widened = remainder << step;
        quotient = (quotient << step) | (widened / q);
        remainder = widened % q;
        shifted += step;
        bits = 64 - __builtin_clzll(quotient);
    }
    const int low_bits = bits - 53;
    const auto hi = static_cast<std::int64_t>(quotient >> low_bits);
    const auto low = static_cast<std::int64_t>(quotient & ((std::uint64_t{1} << low_bits) - 1));
    const std::int64_t tail = 2 * low + (remainder != 0 ? 1 : 0);
    // value = (Q + r/q) * 2^(-shifted - k)
    const int exponent = -shifted - k + low_bits;
    const auto power_of_two = [](int e) {
        const std::uint64_t pattern = static_cast<std::uint64_t>(1023 + e) << 52;
        double d;
        __builtin_memcpy(&d, &pattern, sizeof d);
        return d;
    };
    const double a = static_cast<double>(hi) * power_of_two(exponent);
    const double b = static_cast<double>(tail) * power_of_two(exponent - low_bits - 1);
    return negative ? -a - b : a + b;
}

} // namespace decimal_detail

// Whether the locale's radix character is '.', asked of nl_langinfo() the
// first time a conversion needs it and then kept: one object serves the
// texts converted together (a refresh's two), during which the calling
// thread changes no locale.
class radix_check
{
  public:
    bool is_point()
    {
        if (known_ == 0) {
            const char *radix = nl_langinfo(RADIXCHAR);
            known_ = radix[0] == '.' && radix[1] == '\0' ? 1 : 2;
        }
        return known_ == 1;
    }

  private:
    unsigned char known_ = 0; // 0 not asked yet, 1 '.', 2 another
};

// atoll(text).
inline long long decimal_atoll(const char *text)
{
    using namespace decimal_detail;
    bool negative;
    const char *p = skip_blanks_and_sign(text, negative);
    // Wraps for more than 19 digits, but those texts are libc's.
    std::uint64_t value = 0;
    const std::size_t count = add_digits(p, value);
    // No digit, or more than 18: count - 1 wraps for none.
    if (count - 1 > 17)
        return std::atoll(text);
    return negative ? -static_cast<long long>(value) : static_cast<long long>(value);
}

// ULONG's reading of a text: atoll(text), except that a plain non-negative
// decimal above 2^63 - 1 (the blanks and the optional '+' atoll skips, then
// the digits up to the first other byte) reads as the unsigned number it
// is, 2^64 - 1 for any larger one, where atoll would saturate at 2^63 - 1.
// Read-outs give such a cell's 64 bits back as a negative number.
inline unsigned long long decimal_atoull(const char *text)
{
    using namespace decimal_detail;
    bool negative;
    const char *p = skip_blanks_and_sign(text, negative);
    const char *const digits = p;
    std::uint64_t value = 0;
    const std::size_t count = add_digits(p, value);
    if (count - 1 <= 17)
        return negative ? 0 - value : value;
    if (count == 0 || negative)
        return static_cast<unsigned long long>(std::atoll(text));
    // 19 digits or more: add_digits() may have wrapped, so read them again
    // and stop at the first that would.
    value = 0;
    for (const char *d = digits; digit_of(*d) <= 9; ++d) {
        const unsigned digit = digit_of(*d);
        if (value > (UINT64_MAX - digit) / 10)
            return UINT64_MAX;
        value = value * 10 + digit;
    }
    return value;
}

// atof(text), the locale's radix asked through `radix`.
inline double decimal_atof(const char *text, radix_check &radix)
{
    using namespace decimal_detail;
#if FLT_EVAL_METHOD != 0
    // Excess precision (x87) would round twice.
    (void)radix;
    return std::atof(text);
#else
    static constexpr double powers_of_ten[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                               1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                               1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    bool negative;
    const char *p = skip_blanks_and_sign(text, negative);

    // The digits without the '.' make the mantissa; the value is
    // mantissa / 10^fraction, fraction being the number of digits after the
    // '.'. At most 19 digits, leading zeros counted, fit 64 bits: a text
    // with more (or with none) is libc's, so that each digit costs a
    // multiply-add and nothing else.
    std::uint64_t mantissa = 0;
    // The byte that ends the digits is tested as digit_of() leaves it (the
    // byte less '0'), which the loop has at hand: the byte itself would
    // have to be kept aside at every digit.
    std::size_t digits = add_digits(p, mantissa);
    std::size_t fraction = 0;
    if (digit_of(*p) == digit_of('.')) {
        ++p;
        fraction = add_digits(p, mantissa);
        digits += fraction;
    }
    // "inf", "nan", hexadecimal ("0x..."), exponents and texts without a
    // digit are libc's; so is every text in a locale with another radix,
    // checked whatever the text holds: in a locale whose radix is ',' the
    // ',' that ended the digits may be the decimal point. A letter's two
    // cases lie 0x20 apart, so the end is 'E' or 'e' when it lies 0 or
    // 0x20 past 'E', and no other byte does.
    const unsigned stop = digit_of(*p);
    const auto either_case = [stop](char upper) {
        return ((stop - digit_of(upper)) & ~0x20u) == 0;
    };
    if (digits - 1 > 18 || either_case('E') || either_case('X') || !radix.is_point())
        return std::atof(text);
    // The sign goes on before the division: in a directed rounding mode a
    // negative quotient rounds the other way than its magnitude does. The
    // mantissa converts as a signed integer (exact: it is at most 2^53):
    // clang turns an unsigned 64-bit one into a double by subtracting
    // 2^52 from a biased double, which makes 0 into -0 when rounding
    // downward.
    if (mantissa > (std::uint64_t{1} << 53))
        return exact_quotient(mantissa, static_cast<int>(fraction), negative);
    const double magnitude = static_cast<double>(static_cast<std::int64_t>(mantissa));
    const double signed_mantissa = negative ? -magnitude : magnitude;
    return signed_mantissa / powers_of_ten[fraction];
#endif
}

// atof(text).
inline double decimal_atof(const char *text)
{
    radix_check radix;
    return decimal_atof(text, radix);
}

} // namespace north

#endif // NORTH_SRC_DECIMAL_H

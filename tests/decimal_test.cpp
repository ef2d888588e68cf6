// The fast conversions must give exactly what atoll() and atof() give, for
// every text: the edge cases by name, then a sweep of the forms that
// acquisition programs print, in every rounding mode.
#include <cfenv>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "decimal.h"

namespace
{

std::uint64_t bits_of(double value)
{
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

void expect_as_libc(const std::string &text)
{
    EXPECT_EQ(north::decimal_atoll(text.c_str()), std::atoll(text.c_str())) << '"' << text << '"';
    EXPECT_EQ(bits_of(north::decimal_atof(text.c_str())), bits_of(std::atof(text.c_str())))
        << '"' << text << "\" gives " << north::decimal_atof(text.c_str()) << ", libc "
        << std::atof(text.c_str());
}

// Grouped by what each line tries.
// clang-format off
const char *const edge_cases[] = {
    // empty, blanks, signs without digits
    "", " ", "-", "+", "- 5", "+-5", "--5", " \t\n\v\f\r42", "\xa0" "42",
    // integers at and past the fast path's 18 digits, and past 64 bits
    "0", "-0", "+7", "007", "999999999999999999", "-999999999999999999",
    "1000000000000000000", "9223372036854775807", "9223372036854775808",
    "-9223372036854775808", "-9223372036854775809", "99999999999999999999999",
    "000000000000000000000000001",
    // what ends a number
    "12.7", "12abc", "300", "-1", "-129", "32768", "4294967295", "12,5", "1 2", "2.5%",
    // reals: zeros and signs
    "0.0", "-0.0", "+0.0", ".5", "-.5", "5.", ".", "-.", "0.000", "-0.000001",
    // reals: the fast path's bounds
    "0.1", "0.100000001490116119384765625", "9007199254740992", "9007199254740993",
    "9007199254740992.5", "0.9007199254740993", "1234567890123456789", "12345678901234567890",
    "0.0000000000000000000001", "0.00000000000000000000001", "1.0000000000000000000001",
    "123456.7890123456789", "1.7976931348623157", "2.2250738585072014",
    // 19 digits in all, leading zeros counted, and one more
    "0.000000000000000001", "-0.0000000000000000001", "000000000000000001.5",
    "0000000000000000001.5", "0.123456789012345678", "-00.12345678901234567",
    "9999999999999999999.", "0000000000000000000.0", "00000000000000000000",
    // mantissas above 2^53: ties, the 19-digit end, 22 fraction digits
    "9007199254740995", "18014398509481986", "18014398509481987", "4503599627370496.5",
    "4503599627370497.5", "9999999999999999999", "-9999999999999999999", "18446744073709551615",
    "0.12345678901234567", "-1234.5678901234567", "0.1000000000000000055511151231257827",
    "0.000012345678901234567", "1.2345678901234567890", "0.0000000000000000001234567890123456789",
    // forms the fast path leaves to libc
    "1e5", "1E-5", "1.5e", "1.5e+", "2.5e308", "0x1A", "0X1p3", "0x", "inf", "-INF", "nan",
    "infinity", "NaN(123)", "1.5.3", "12..5",
    // bytes above ASCII
    "\xc2\xa0" "3.5", "3\xc2\xb7" "5",
};
// clang-format on

TEST(decimal, edge_cases_convert_as_libc_does)
{
    for (const char *text : edge_cases)
        expect_as_libc(text);
}

// ULONG's reading differs from atoll only where atoll saturates at
// 2^63 - 1 for a decimal without '-': there it reads the unsigned number,
// up to 2^64 - 1.
TEST(decimal, unsigned_reading_differs_from_atoll_only_above_its_range)
{
    for (const char *text : edge_cases) {
        if (std::atoll(text) == INT64_MAX)
            continue;
        EXPECT_EQ(north::decimal_atoull(text), static_cast<unsigned long long>(std::atoll(text)))
            << '"' << text << '"';
    }
    const struct {
        const char *text;
        unsigned long long value;
    } cases[] = {
        {"9223372036854775807", 9223372036854775807ull},
        {"9223372036854775808", 9223372036854775808ull},
        {"18446744073709551615", 18446744073709551615ull},
        {"18446744073709551616", 18446744073709551615ull},
        {"99999999999999999999999", 18446744073709551615ull},
        {" \t+18446744073709551614kg", 18446744073709551614ull},
        {"9223372036854775808.9", 9223372036854775808ull},
        {"0000000000000000000009223372036854775808", 9223372036854775808ull},
        {"-9223372036854775809", 9223372036854775808ull}, // atoll's INT64_MIN
        {"-18446744073709551615", 9223372036854775808ull},
        {"- 18446744073709551615", 0},
        {"\xa0"
         "18446744073709551615",
         0}, // not a blank in C
    };
    for (const auto &c : cases)
        EXPECT_EQ(north::decimal_atoull(c.text), c.value) << '"' << c.text << '"';
}

// Random values in the forms the acquisition side prints, many magnitudes.
std::vector<std::string> printed_values()
{
    std::mt19937_64 random(42);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::uniform_int_distribution<int> magnitude(-12, 18);
    std::uniform_int_distribution<long long> integer(-2000000000000000000LL, 2000000000000000000LL);
    static const char *const forms[] = {"%.1f", "%.2f",  "%.3f",  "%f",    "%.10f", "%.6g",
                                        "%.9g", "%.15g", "%.16g", "%.17g", "%.0f"};
    std::vector<std::string> texts;
    char buf[400];
    for (int i = 0; i < 20000; ++i) {
        const double value = unit(random) * std::pow(10.0, magnitude(random));
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        std::snprintf(buf, sizeof buf, forms[i % (sizeof forms / sizeof forms[0])], value);
#pragma GCC diagnostic pop
        texts.emplace_back(buf);
        std::snprintf(buf, sizeof buf, "%lld", integer(random) >> (i % 60));
        texts.emplace_back(buf);
    }
    return texts;
}

// Whether division follows the rounding mode here. Valgrind runs
// floating-point code in round-to-nearest whatever the mode says, while
// libc's conversions, done in integers, still follow it.
bool division_follows_rounding_mode()
{
    // Volatile results: each division is done before the next mode is set.
    volatile double one = 1.0, three = 3.0;
    std::fesetround(FE_UPWARD);
    volatile double up = one / three;
    std::fesetround(FE_DOWNWARD);
    volatile double down = one / three;
    std::fesetround(FE_TONEAREST);
    return up != down;
}

TEST(decimal, printed_values_convert_as_libc_does_in_every_rounding_mode)
{
    if (!division_follows_rounding_mode())
        GTEST_SKIP() << "floating-point division ignores the rounding mode here (valgrind)";
    const std::vector<std::string> texts = printed_values();
    const struct {
        int mode;
        const char *name;
    } modes[] = {{FE_TONEAREST, "to nearest"},
                 {FE_UPWARD, "upward"},
                 {FE_DOWNWARD, "downward"},
                 {FE_TOWARDZERO, "toward zero"}};
    for (const auto &mode : modes) {
        SCOPED_TRACE(mode.name);
        ASSERT_EQ(std::fesetround(mode.mode), 0);
        for (const std::string &text : texts)
            expect_as_libc(text);
        std::fesetround(FE_TONEAREST);
        if (HasFailure())
            return;
    }
}

// A locale whose radix is ',': an installed one, or de_DE compiled with
// localedef into a scratch directory when its sources are at hand.
bool set_comma_locale()
{
    for (const char *name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "ru_RU.UTF-8"})
        if (std::setlocale(LC_NUMERIC, name) != nullptr)
            return true;
    // A directory of this run, removed once the locale is loaded: libc
    // keeps the data it mapped.
    std::string dir = testing::TempDir() + "north-decimal-locales-XXXXXX";
    if (mkdtemp(dir.data()) == nullptr)
        return false;
    const std::string command =
        "localedef -i de_DE -f UTF-8 '" + dir + "/de_DE.UTF-8' >/dev/null 2>&1";
    bool set = false;
    if (std::system(command.c_str()) == 0) {
        setenv("LOCPATH", dir.c_str(), 1);
        set = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
        unsetenv("LOCPATH");
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return set;
}

// A service that sets a locale with a decimal comma reads its store texts
// with that comma, through libc: the fast path must step aside.
TEST(decimal, locale_with_another_radix_is_left_to_libc)
{
    if (!set_comma_locale())
        GTEST_SKIP() << "no locale with a decimal comma, and none could be made";
    ASSERT_EQ(std::atof("1,5"), 1.5);
    for (const char *text : {"1,5", "1.5", "-0,25", "12", "3,", ",5"})
        expect_as_libc(text);
    std::setlocale(LC_NUMERIC, "C");
}

} // namespace

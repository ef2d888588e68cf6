// Point values between their JS forms and services/common's: a JS value
// checked and converted for a write or a change check, a cell as a JS value.
#include "addon.h"

#include <cmath>
#include <cstdint>
#include <limits>

namespace north::node
{

namespace
{

constexpr double two_63 = 9223372036854775808.0;

// Integers: a number that holds an integer, or a bigint. ULONG takes 0 to
// 2^64 - 1 and travels as the same 64 bits in a signed integer, as
// value_text() expects; the other types' ranges are value_text()'s.
conversion to_integer(const svc::data_type &type, const Napi::Value &js, std::int64_t &out)
{
    const bool ulong = type.code == NORTH_TYPE_ULONG;
    if (js.IsBigInt()) {
        bool lossless = false;
        if (ulong) {
            const std::uint64_t u = js.As<Napi::BigInt>().Uint64Value(&lossless);
            out = static_cast<std::int64_t>(u);
        } else {
            out = js.As<Napi::BigInt>().Int64Value(&lossless);
        }
        return lossless ? conversion::ok : conversion::out_of_range;
    }
    if (!js.IsNumber())
        return conversion::wrong_type;
    const double d = js.As<Napi::Number>().DoubleValue();
    if (std::trunc(d) != d) // NaN and the infinities included
        return conversion::out_of_range;
    if (ulong) {
        if (d < 0 || d >= 2 * two_63)
            return conversion::out_of_range;
        out = static_cast<std::int64_t>(static_cast<std::uint64_t>(d));
        return conversion::ok;
    }
    if (d < -two_63 || d >= two_63)
        return conversion::out_of_range;
    out = static_cast<std::int64_t>(d);
    return conversion::ok;
}

} // namespace

conversion to_point_value(const svc::data_type &type, const Napi::Value &js, svc::point_value &out)
{
    out = svc::point_value{};
    switch (type.kind) {
    case svc::type_kind::text:
        if (!js.IsString())
            return conversion::wrong_type;
        out.form = svc::point_value::shape::text;
        out.text = js.As<Napi::String>().Utf8Value();
        // The store's texts end at their first NUL: such a text cannot be kept whole.
        return out.text.find('\0') == std::string::npos ? conversion::ok
                                                        : conversion::out_of_range;
    case svc::type_kind::real: {
        if (!js.IsNumber())
            return conversion::wrong_type;
        out.form = svc::point_value::shape::real;
        out.real = js.As<Napi::Number>().DoubleValue();
        // A finite double beyond the float's range would arrive as an infinity.
        if (type.bits == 32 && std::isfinite(out.real) &&
            std::fabs(out.real) > static_cast<double>(std::numeric_limits<float>::max()))
            return conversion::out_of_range;
        return conversion::ok;
    }
    case svc::type_kind::bit:
        if (js.IsBoolean()) {
            out.integer = js.As<Napi::Boolean>().Value() ? 1 : 0;
            return conversion::ok;
        }
        return to_integer(type, js, out.integer);
    default: return to_integer(type, js, out.integer);
    }
}

Napi::Value cell_value(Napi::Env env, const mapping_table_entry &entry, int cell)
{
    const svc::data_type *type = svc::data_type_of(entry.northDataType);
    if (type == nullptr)
        return env.Undefined();
    const svc::point_value v = svc::read_point(entry, cell);
    switch (type->kind) {
    case svc::type_kind::bit: return Napi::Boolean::New(env, v.integer != 0);
    case svc::type_kind::real: return Napi::Number::New(env, v.real);
    case svc::type_kind::text: return Napi::String::New(env, v.text);
    default: break;
    }
    if (type->code == NORTH_TYPE_ULONG)
        return Napi::BigInt::New(env, static_cast<std::uint64_t>(v.integer));
    if (type->code == NORTH_TYPE_LONG)
        return Napi::BigInt::New(env, v.integer);
    return Napi::Number::New(env, static_cast<double>(v.integer));
}

bool cell_differs(const mapping_table_entry &entry, int cell, const svc::point_value &value)
{
    return check_mapping_table_value_update(&entry, cell, &value.integer, &value.real,
                                            value.text.c_str()) != 0;
}

const char *expected_js(const svc::data_type &type)
{
    switch (type.kind) {
    case svc::type_kind::text: return "a string";
    case svc::type_kind::real: return "a number";
    case svc::type_kind::bit: return "a boolean, 0 or 1";
    default: return "an integer number or a bigint";
    }
}

} // namespace north::node

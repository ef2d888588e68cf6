// point_value of each form in one call, for the tables of cases of the
// services' encoders and writers.
#ifndef NORTH_TESTS_POINT_VALUES_H
#define NORTH_TESTS_POINT_VALUES_H

#include <cstdint>

#include "north_service.h"

namespace north::service::testing
{

inline point_value integer(std::int64_t v)
{
    point_value value;
    value.integer = v;
    return value;
}
inline point_value real(double v)
{
    point_value value;
    value.form = point_value::shape::real;
    value.real = v;
    return value;
}
inline point_value text(const char *v)
{
    point_value value;
    value.form = point_value::shape::text;
    value.text = v;
    return value;
}

} // namespace north::service::testing

#endif /* NORTH_TESTS_POINT_VALUES_H */

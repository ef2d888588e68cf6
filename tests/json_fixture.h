// Test fixture pieces: owned JSON values built from text.
#ifndef NORTH_TESTS_JSON_FIXTURE_H
#define NORTH_TESTS_JSON_FIXTURE_H

#include <string>

#include <gtest/gtest.h>
#include <jansson.h>

#include "json_ptr.h"
#include "north.h"

using north::json_ptr;

// Any JSON text, an object or a bare value; a test's typo fails the test.
inline json_ptr parse_json(const std::string &text)
{
    json_error_t error;
    json_ptr value(json_loads(text.c_str(), JSON_DECODE_ANY, &error));
    if (!value)
        ADD_FAILURE() << "test JSON does not parse: " << error.text << " in " << text;
    return value;
}

// A copy of `object` with `key` set to the JSON text `value`, or removed
// when `value` is nullptr.
inline json_ptr with_key(const json_t *object, const char *key, const char *value)
{
    json_ptr copy(json_deep_copy(object));
    if (value == nullptr)
        json_object_del(copy.get(), key);
    else
        json_object_set_new(copy.get(), key, parse_json(value).release());
    return copy;
}

#endif // NORTH_TESTS_JSON_FIXTURE_H

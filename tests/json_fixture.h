// Test fixture pieces: owned JSON values built from text, and a record
// large enough for any protocol kind.
#ifndef NORTH_TESTS_JSON_FIXTURE_H
#define NORTH_TESTS_JSON_FIXTURE_H

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <jansson.h>

#include "north.h"

struct json_deleter {
    void operator()(json_t *value) const { json_decref(value); }
};
using json_ptr = std::unique_ptr<json_t, json_deleter>;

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

// Room for the record of every protocol kind.
union any_record {
    modbus_slave_args modbus;
    iec_server_args iec;
    opcua_server_args opcua;
    sl651_args sl651;
    hj212_client_args hj212;
    bacnet_server_args bacnet;
    dnp3_args dnp3;
    iec61850_server_args iec61850;
    snmp_agent_args snmp;
};

#endif // NORTH_TESTS_JSON_FIXTURE_H

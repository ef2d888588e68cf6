// The one owner of a jansson value: json_decref() when it goes, so every
// early return releases the document. Header-only, for internal use by the
// library, the north tool, the tests and the fuzzers.
#ifndef NORTH_SRC_JSON_PTR_H
#define NORTH_SRC_JSON_PTR_H

#include <memory>

#include <jansson.h>

namespace north
{

struct json_decref_fn {
    void operator()(json_t *value) const { json_decref(value); }
};
using json_ptr = std::unique_ptr<json_t, json_decref_fn>;

} // namespace north

#endif // NORTH_SRC_JSON_PTR_H

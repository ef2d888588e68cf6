/*
 * Makes the points a refresh benchmark works on: entries, a pair of texts for each, their store
 * keys and the order of visiting them. Everything derives from the index, the type code and fixed
 * seeds, with no shared state, so repeated runs meet the same data. The index ties the parts
 * together: texts_of for i belongs to entry i, and walk yields such indices.
 */
#include "points.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>

namespace bench
{

point_texts texts_of(int code, std::size_t index, text_mix mix)
{
    // Seeding from the index and the code makes a point's texts depend on the arguments alone, not
    // on the order of calls.
    std::mt19937_64 random(index * 7919 + static_cast<std::size_t>(code));
    char t0[64], t1[64];
    switch (code) {
    case NORTH_TYPE_STRING: {
        static const char *const states[] = {"running", "stopped", "alarm: high level",
                                             "maintenance", "ok"};
        std::snprintf(t0, sizeof t0, "%s", states[index % 5]);
        std::snprintf(t1, sizeof t1, "%s #%zu", states[(index + 1) % 5], index);
        break;
    }
    case NORTH_TYPE_FLOAT:
    case NORTH_TYPE_DOUBLE: {
        static const char *const forms[] = {"%.2f", "%f", "%.6g", "%.17g"};
        std::uniform_real_distribution<double> value(-2000.0, 2000.0);
        const double v = value(random);
        // For half_exact, even indices take %.17g and odd ones cycle through the other three: 1
        // gives %.2f, 3 gives %f, 5 gives %.6g, 7 gives %.2f again.
        const char *form = mix == half_exact ? (index % 2 == 0 ? forms[3] : forms[index / 2 % 3])
                                             : forms[index % 4];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        std::snprintf(t0, sizeof t0, form, v);
        // Only 0.1 % away from the first value, against the 1.0 that refresh_entries puts in
        // deadZonePercent.
        std::snprintf(t1, sizeof t1, form, v * 1.001);
#pragma GCC diagnostic pop
        break;
    }
    default: {
        std::uniform_int_distribution<long long> value(-100000, 100000);
        const long long v = value(random);
        std::snprintf(t0, sizeof t0, "%lld", v);
        // Adds 0 to 6, so both texts are equal at every seventh index.
        std::snprintf(t1, sizeof t1, "%lld", v + static_cast<long long>(index % 7));
        break;
    }
    }
    return {t0, t1};
}

std::vector<mapping_table_entry> refresh_entries(int code, std::size_t count, text_mix mix)
{
    std::vector<mapping_table_entry> entries(count);
    for (std::size_t i = 0; i < count; ++i) {
        mapping_table_entry &e = entries[i];
        std::snprintf(e.ctrlName, sizeof e.ctrlName, "plc%03zu", i / 100);
        // The h keeps half_exact keys apart from mixed_reals keys of the same code and index.
        std::snprintf(e.measureName, sizeof e.measureName, "c%02d%s_point%06zu", code,
                      mix == half_exact ? "h" : "", i);
        e.dataType = code;
        e.northDataType = code;
        e.measureUploadType = 2;
        e.enableBit = 0;
        e.deadZonePercent = 1.0;
    }
    return entries;
}

std::string key_of(const mapping_table_entry &entry)
{
    return std::string(entry.ctrlName) + "." + entry.measureName;
}

std::vector<std::size_t> shuffled(std::size_t count)
{
    std::vector<std::size_t> order(count);
    for (std::size_t i = 0; i < count; ++i)
        order[i] = i;
    std::shuffle(order.begin(), order.end(), std::mt19937_64(20240611));
    return order;
}

std::vector<std::size_t> walk(walk_order order, std::size_t count)
{
    if (order == shuffled_order)
        return shuffled(count);
    std::vector<std::size_t> in_order(count);
    for (std::size_t i = 0; i < count; ++i)
        in_order[i] = i;
    return in_order;
}

void free_text_cells(std::vector<mapping_table_entry> &entries)
{
    for (mapping_table_entry &e : entries) {
        // Only string entries are taken to own heap text; the null pointers left behind make a
        // second call harmless.
        if (e.northDataType != NORTH_TYPE_STRING)
            continue;
        std::free(e.value[0].text);
        std::free(e.value[1].text);
        e.value[0].text = nullptr;
        e.value[1].text = nullptr;
    }
}

} // namespace bench

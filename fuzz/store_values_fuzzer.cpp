// Any store record -> refresh, read-out and comparison, for every
// northDataType (0 to 15: the fourteen codes and two outside them).
//
// The fuzzer is the shared store: it defines shf_get_key_value(), which the
// library's refresh calls instead of the host store's, and hands out the
// headers and texts the input makes, lengths that disagree with the texts
// included (a store is another process's code). One input is an entry's
// settings and names, then up to four refreshes, some of which fail at the
// store. After each refresh the entry is checked against what the store
// handed out:
//  - a failed store call leaves the entry exactly as it was
//  - flag and word are copied; codes outside 1 to 14 change nothing else
//  - value[0] holds text 0 in the cell's form, value[1] text 1 or, when the
//    dead zone held it back, its old value
//  - a text cell holds text 0 or 1 cut to the buffer its first refresh
//    sized, and valueLen follows text 0 of that refresh
//  - every read-out compares unchanged with its own cell, which = 2 and
//    -1 read value[1], and a text read-out fits valueLen + 1 bytes exactly
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "north.h"

#include "common.h"
#include "fuzz_support.h"
#include "shared_hash_file.h"

namespace
{

// What the store hands out at the next call.
struct store_record {
    bool fails;
    store_value_header header;
    std::string text[2];
};

const store_record *next_record = nullptr;
std::string expected_key;

} // namespace

extern "C" int shf_get_key_value(const char *key, store_value_header *header, char **texts)
{
    fuzz_check(key != nullptr && header != nullptr && texts != nullptr, "NULL store argument");
    fuzz_check(expected_key == key, "asked the store for the wrong key");
    fuzz_check(texts[0] == nullptr && texts[1] == nullptr,
               "text pointers not NULL before the call");
    const store_value_header zero{};
    fuzz_check(std::memcmp(header, &zero, sizeof zero) == 0, "header not zero-filled");
    if (next_record->fails)
        return 5; // any non-zero: nothing handed out
    std::memcpy(header, &next_record->header, sizeof *header);
    for (int i = 0; i < 2; ++i) {
        texts[i] = static_cast<char *>(std::malloc(next_record->text[i].size() + 1));
        fuzz_check(texts[i] != nullptr, "out of memory");
        std::memcpy(texts[i], next_record->text[i].c_str(), next_record->text[i].size() + 1);
    }
    return 0;
}

namespace
{

// The form of a code, as the entry's record documents it.
enum class form { none, u8, i8, u16, i16, u32, i32, f32, text, u64, i64, f64 };

form form_of(std::int32_t code)
{
    static const form forms[] = {form::none, form::u8,  form::u8,  form::i8,  form::u16,
                                 form::i16,  form::u32, form::i32, form::f32, form::text,
                                 form::u16,  form::u64, form::i64, form::f64, form::u32};
    return code >= 1 && code <= 14 ? forms[code] : form::none;
}

bool is_real(form f)
{
    return f == form::f32 || f == form::f64;
}
bool is_integer(form f)
{
    return f != form::none && f != form::text && !is_real(f);
}

// A store text in the uniform form of the code: integers as the low bits
// of atoll() widened by their signedness (ULONG as strtoull() where atoll
// saturates at 2^63 - 1), reals as atof() rounded to the form.
std::int64_t integer_of(form f, const char *text)
{
    const long long v = std::atoll(text);
    switch (f) {
    case form::u64:
        if (v == LLONG_MAX)
            return static_cast<std::int64_t>(std::strtoull(text, nullptr, 10));
        return v;
    case form::u8: return static_cast<std::uint8_t>(v);
    case form::i8: return static_cast<std::int8_t>(v);
    case form::u16: return static_cast<std::uint16_t>(v);
    case form::i16: return static_cast<std::int16_t>(v);
    case form::u32: return static_cast<std::uint32_t>(v);
    case form::i32: return static_cast<std::int32_t>(v);
    default: return v;
    }
}

double real_of(form f, const char *text)
{
    const double v = std::atof(text);
    return f == form::f32 ? static_cast<double>(static_cast<float>(v)) : v;
}

// The value as the dead zone judges it: the form's own number as a
// double, so an unsigned 64-bit value at or above 2^63 stays positive.
double for_dead_zone(form f, const struct uniform &v);

bool same_real(double a, double b)
{
    return std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b));
}

// The entry's uniform value of one cell: an integer, a real or a text.
struct uniform {
    std::int64_t integer = 0;
    double real = 0;
    std::string text;
};

double for_dead_zone(form f, const uniform &v)
{
    if (is_real(f))
        return v.real;
    if (f == form::u64)
        return static_cast<double>(static_cast<std::uint64_t>(v.integer));
    return static_cast<double>(v.integer);
}

uniform read_cell(const mapping_table_entry &entry, int which)
{
    uniform out;
    const form f = form_of(entry.northDataType);
    if (f == form::text) {
        // Exactly the room the caller is told to give: ASan sees any byte
        // written past it.
        const std::size_t room = std::size_t(entry.valueLen) + 1;
        char *text = static_cast<char *>(std::malloc(room));
        fuzz_check(text != nullptr, "out of memory");
        std::memset(text, 'X', room);
        get_old_mapping_table_value(&entry, which, nullptr, nullptr, text);
        fuzz_check(std::memchr(text, '\0', room) != nullptr, "text read-out unterminated");
        out.text = text;
        std::free(text);
    } else {
        get_old_mapping_table_value(&entry, which, &out.integer, &out.real, nullptr);
    }
    return out;
}

// Every cell read out compares unchanged with itself, except a real NaN,
// which always differs; `which` 2 and -1 are value[1].
void check_read_outs(const mapping_table_entry &entry)
{
    const form f = form_of(entry.northDataType);
    for (int which : {0, 1}) {
        const uniform v = read_cell(entry, which);
        const int changed =
            check_mapping_table_value_update(&entry, which, &v.integer, &v.real, v.text.c_str());
        const int expected = is_real(f) && std::isnan(v.real) ? 1 : 0;
        fuzz_check(changed == expected, "a read-out compares changed with its own cell");
        if (f == form::text)
            fuzz_check(check_mapping_table_value_update(&entry, which, nullptr, nullptr, nullptr) ==
                           0,
                       "a NULL text candidate compares changed");
        if (which == 1) {
            for (int other : {2, -1}) {
                const uniform w = read_cell(entry, other);
                fuzz_check(w.integer == v.integer && same_real(w.real, v.real) && w.text == v.text,
                           "which other than 0 reads a different cell than 1");
            }
        }
    }
}

// What a text cell should hold, kept beside the entry.
struct text_model {
    bool allocated = false;
    std::uint32_t size = 0; // buffer size: its first length plus one
    std::string text;
};

// The bounded copy into a buffer: snprintf(buffer, min(length, size), "%s").
void model_text_copy(text_model &cell, const std::string &text, std::uint32_t length)
{
    const std::uint32_t size = length < cell.size ? length : cell.size;
    if (size == 0)
        return;
    const std::size_t visible = std::strlen(text.c_str()); // up to the store's NUL
    cell.text = text.substr(0, visible < size - 1 ? visible : size - 1);
}

struct state {
    mapping_table_entry *entry;
    text_model text[2];
};

void refresh_and_check(state &s, const store_record &record)
{
    mapping_table_entry &entry = *s.entry;
    const form f = form_of(entry.northDataType);
    mapping_table_entry before;
    std::memcpy(&before, &entry, sizeof before);
    const uniform old1 = is_integer(f) || is_real(f) ? read_cell(entry, 1) : uniform{};

    next_record = &record;
    const int result = update_mapping_table_value(&entry);
    next_record = nullptr;

    if (record.fails) {
        fuzz_check(result == -1, "a failed store call did not return -1");
        fuzz_check(std::memcmp(&before, &entry, sizeof entry) == 0,
                   "a failed store call changed the entry");
        return;
    }
    fuzz_check(result == 0, "a successful store call did not return 0");
    fuzz_check(entry.storeFlag == record.header.flag && entry.storeWord == record.header.word,
               "flag or word not copied");

    if (f == form::none) {
        fuzz_check(std::memcmp(before.value, entry.value, sizeof entry.value) == 0 &&
                       before.valueLen == entry.valueLen,
                   "an unknown code changed the cells");
        return;
    }

    if (f == form::text) {
        const std::uint32_t lengths[2] = {record.header.text0_len, record.header.text1_len};
        for (int which = 0; which < 2; ++which) {
            text_model &cell = s.text[which];
            if (!cell.allocated) {
                cell.allocated = true;
                cell.size = lengths[which] + 1;
                cell.text.clear();
                fuzz_check(entry.valueLen == record.header.text0_len,
                           "valueLen does not follow text 0 of the allocating refresh");
            }
            fuzz_check(entry.value[which].text != nullptr, "a text cell stayed NULL");
            model_text_copy(cell, record.text[which], lengths[which]);
            fuzz_check(cell.text == entry.value[which].text, "a text cell holds the wrong text");
        }
        // The read-out is the cell cut to valueLen bytes.
        for (int which = 0; which < 2; ++which)
            fuzz_check(read_cell(entry, which).text == s.text[which].text.substr(0, entry.valueLen),
                       "the text read-out is not the cell cut to valueLen");
    } else {
        const uniform v0 = read_cell(entry, 0);
        const uniform v1 = read_cell(entry, 1);
        uniform fresh[2];
        for (int which = 0; which < 2; ++which) {
            fresh[which].integer = integer_of(f, record.text[which].c_str());
            fresh[which].real = real_of(f, record.text[which].c_str());
        }
        if (is_integer(f)) {
            fuzz_check(v0.integer == fresh[0].integer, "value[0] is not text 0 in its form");
            fuzz_check(v1.integer == fresh[1].integer || v1.integer == old1.integer,
                       "value[1] is neither text 1 nor its old value");
        } else {
            fuzz_check(same_real(v0.real, fresh[0].real), "value[0] is not text 0 in its form");
            fuzz_check(same_real(v1.real, fresh[1].real) || same_real(v1.real, old1.real),
                       "value[1] is neither text 1 nor its old value");
        }
        // The dead zone may hold a new value back only when it applies.
        const bool filtered = entry.measureUploadType == 2 &&
                              (is_real(f) || (entry.enableBit == 0 && entry.northDataType != 1));
        const bool took_new =
            is_integer(f) ? v1.integer == fresh[1].integer : same_real(v1.real, fresh[1].real);
        if (!filtered)
            fuzz_check(took_new, "value[1] held back without a dead zone");
        else if (!took_new)
            fuzz_check(compare_dead_zone(for_dead_zone(f, old1), for_dead_zone(f, fresh[1]),
                                         entry.deadZonePercent) == 0,
                       "value[1] held back although the dead zone let it through");
    }
    check_read_outs(entry);
}

std::string take_text(FuzzedDataProvider &in, std::size_t most)
{
    return in.ConsumeRandomLengthString(most);
}

// A length the header claims for a text: mostly near the text's own, but
// any up to 4096 (a store that lies, or counts the NUL).
std::uint32_t claimed_length(FuzzedDataProvider &in, const std::string &text)
{
    const std::uint32_t own = static_cast<std::uint32_t>(std::strlen(text.c_str()));
    switch (in.ConsumeIntegralInRange<int>(0, 4)) {
    case 0: return own;
    case 1: return own + 1;
    case 2: return own > 0 ? own - 1 : 0;
    case 3: return 0;
    default: return in.ConsumeIntegralInRange<std::uint32_t>(0, 4096);
    }
}

const double percents[] = {0.0, 0.5, 1.0, 10.0, 100.0, -1.0, NAN, INFINITY};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    FuzzedDataProvider in(data, size);
    state s{};
    s.entry = static_cast<mapping_table_entry *>(std::calloc(1, sizeof(mapping_table_entry)));
    mapping_table_entry &entry = *s.entry;
    entry.northDataType = in.ConsumeIntegralInRange<std::int32_t>(0, 15);
    entry.measureUploadType = in.ConsumeBool() ? 2 : in.ConsumeIntegralInRange<std::int32_t>(0, 3);
    entry.enableBit = in.ConsumeBool() ? 0 : 1;
    entry.deadZonePercent = in.PickValueInArray(percents);
    const std::string ctrl = take_text(in, 300);
    const std::string measure = take_text(in, 300);
    strlcpy(entry.ctrlName, ctrl.c_str(), sizeof entry.ctrlName);
    strlcpy(entry.measureName, measure.c_str(), sizeof entry.measureName);
    // The key north.h's north_store_key() forms, which the services use.
    char key[NORTH_STORE_KEY_SIZE];
    expected_key.assign(key, north_store_key(&entry, key));

    // A text cell that no refresh has filled reads as nothing and never
    // through NULL.
    check_read_outs(entry);

    const int refreshes = in.ConsumeIntegralInRange<int>(1, 4);
    for (int i = 0; i < refreshes; ++i) {
        store_record record{};
        record.fails = in.ConsumeIntegralInRange<int>(0, 7) == 0;
        record.header.flag = in.ConsumeIntegral<std::uint8_t>();
        record.header.word = in.ConsumeIntegral<std::uint32_t>();
        record.text[0] = take_text(in, 64);
        record.text[1] = take_text(in, 64);
        record.header.text0_len = claimed_length(in, record.text[0]);
        record.header.text1_len = claimed_length(in, record.text[1]);
        refresh_and_check(s, record);
    }

    // The service frees the text buffers with the entry.
    if (form_of(entry.northDataType) == form::text) {
        std::free(entry.value[0].text);
        std::free(entry.value[1].text);
    }
    std::free(s.entry);
    return 0;
}

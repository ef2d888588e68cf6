// update_mapping_table_value(): one entry brought up to date from the
// shared store, by the row of its northDataType.
#define NORTH_LOG_SOURCE "north"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common.h"
#include "data_type.h"
#include "log.h"
#include "north.h"
#include "shared_hash_file.h"
#include "values/text_buffer.h"

namespace north
{

namespace
{

// The key is north.h's north_store_key(), as snprintf(key, 256, "%s.%s",
// ctrlName, measureName) would form it: both names are at most 255 bytes,
// so the joined key may be cut, and the cut key is what the store is asked
// for and what the log shows. Formed here a word at a time for speed;
// values_test checks that both give the same key.
constexpr std::size_t store_key_size = NORTH_STORE_KEY_SIZE;
constexpr std::size_t name_size = sizeof(mapping_table_entry::ctrlName);
static_assert(sizeof(mapping_table_entry::measureName) == name_size && name_size % 8 == 0,
              "the word-wise copy below reads whole name fields");
// The key is joined whole, both names and the '.', and then cut: so the
// copies need no bound but their fields'.
constexpr std::size_t joined_size = 2 * name_size + 8;

// Copies the name in its field to `out` and gives its length: up to its
// first NUL, or the whole field when it holds none (as strnlen() and
// memcpy() would). The name is copied a word at a time, which halves the
// key's cost for names of a few words: a word is read within the field,
// and the bytes that it carries past the name are overwritten after or lie
// past the key's terminator.
std::size_t copy_name(char *out, const char *name)
{
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    constexpr std::uint64_t ones = 0x0101010101010101ull;
    constexpr std::uint64_t highs = 0x8080808080808080ull;
    for (std::size_t i = 0; i < name_size; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, name + i, 8);
        std::memcpy(out + i, &word, 8);
        // The lowest byte flagged here is the first NUL of the word.
        const std::uint64_t zero = (word - ones) & ~word & highs;
        if (zero != 0)
            return i + static_cast<unsigned>(__builtin_ctzll(zero)) / 8u;
    }
    return name_size;
#else
    const std::size_t length = strnlen(name, name_size);
    std::memcpy(out, name, length);
    return length;
#endif
}

void form_store_key(const mapping_table_entry &entry, char (&key)[joined_size])
{
    std::size_t length = copy_name(key, entry.ctrlName);
    key[length++] = '.';
    length += copy_name(key + length, entry.measureName);
    key[length < store_key_size ? length : store_key_size - 1] = '\0';
}

// The two texts the store hands out, freed on every way out of a refresh.
class store_texts
{
  public:
    store_texts() = default;
    store_texts(const store_texts &) = delete;
    store_texts &operator=(const store_texts &) = delete;
    ~store_texts()
    {
        std::free(texts_[0]);
        std::free(texts_[1]);
    }

    char **out() { return texts_; }
    // A failed store call hands out nothing: whatever it left is not ours.
    void disown() { texts_[0] = texts_[1] = nullptr; }
    const char *operator[](int which) const
    {
        return texts_[which] != nullptr ? texts_[which] : "";
    }

  private:
    char *texts_[2] = {nullptr, nullptr};
};

// Each cell gets its buffer the first time it is found NULL and keeps it.
// A failed allocation leaves the cell NULL for the next refresh to retry,
// and ends this refresh: value[1] is not touched when value[0] failed.
void refresh_text(mapping_table_entry &entry, const store_value_header &header,
                  const store_texts &texts, const char *func)
{
    const std::uint32_t lengths[2] = {header.text0_len, header.text1_len};
    for (int which = 0; which < 2; ++which) {
        char *&buffer = entry.value[which].text;
        if (buffer == nullptr) {
            // The service reads valueLen as the length of the point's text,
            // which is text 0's: so it follows text 0 whichever cell is new,
            // and is set before the allocation, failed or not.
            entry.valueLen = header.text0_len;
            buffer = new_text_buffer(lengths[which]);
            if (buffer == nullptr) {
                const int error = errno;
                NORTH_LOG_FUNC(func, ZLOG_LEVEL_ERROR, "Malloc failed!error(%d:%s)", error,
                               std::strerror(error));
                return;
            }
        }
        copy_into_text_buffer(buffer, texts[which], lengths[which]);
    }
}

} // namespace

} // namespace north

extern "C" NORTH_EXPORT int update_mapping_table_value(mapping_table_entry *entry)
{
    using namespace north;
    // The fields written below lie two cache lines past the names: start
    // loading them now, so that they arrive while the store works instead
    // of after it. A service refreshes thousands of entries in turn, so the
    // entry is seldom in cache. The measure name, four lines past the
    // controller name, is asked for at once too: the key waits for both
    // names, and the store's search for the key (a walk of 100k entries in
    // key order took 10 % less time with it).
    __builtin_prefetch(&entry->northDataType, 1);
    __builtin_prefetch(&entry->valueLen, 1);
    __builtin_prefetch(entry->measureName);
    char key[joined_size];
    form_store_key(*entry, key);

    store_value_header header;
    std::memset(&header, 0, sizeof header);
    store_texts texts;
    if (shf_get_key_value(key, &header, texts.out()) != 0) {
        texts.disown();
        NORTH_ERROR("shf_get_key_value(%s) failed", key);
        return -1;
    }

    entry->storeFlag = header.flag;
    entry->storeWord = header.word;
    const data_type_row &row = data_type_of(entry->northDataType);
    if (row.number != nullptr)
        row.number->refresh(*entry, texts[0], texts[1]);
    else if (row.form == cell_form::text)
        refresh_text(*entry, header, texts, __func__);
    return 0;
}

// The in-process store: open addressing over FNV-1a hashes of the keys.
// A read hashes the key, finds its record and hands out the two texts
// with malloc, as the gateway's store does.
#include "store.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "shared_hash_file.h"

namespace bench
{

namespace
{

struct record {
    std::string key;
    store_value_header header;
    std::string text0;
    std::string text1;
};

constexpr std::size_t slots = 1 << 15; // room for the benchmarks' 10k points
std::vector<record> table(slots);

std::size_t hash_of(const char *key)
{
    std::uint64_t h = 14695981039346656037ull;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(key); *p != 0; ++p)
        h = (h ^ *p) * 1099511628211ull;
    return static_cast<std::size_t>(h);
}

record *find(const char *key, bool for_insert)
{
    for (std::size_t i = hash_of(key) & (slots - 1);; i = (i + 1) & (slots - 1)) {
        record &r = table[i];
        if (r.key.empty())
            return for_insert ? &r : nullptr;
        if (r.key == key)
            return &r;
    }
}

char *copy_out(const std::string &text)
{
    char *out = static_cast<char *>(std::malloc(text.size() + 1));
    if (out != nullptr)
        std::memcpy(out, text.c_str(), text.size() + 1);
    return out;
}

} // namespace

void memory_store_put(const char *key, std::uint8_t flag, std::uint32_t word, const char *text0,
                      const char *text1)
{
    record *r = find(key, true);
    r->key = key;
    r->header.flag = flag;
    r->header.word = word;
    // Lengths count the terminator, as the host store's do.
    r->header.text0_len = static_cast<std::uint32_t>(std::strlen(text0) + 1);
    r->header.text1_len = static_cast<std::uint32_t>(std::strlen(text1) + 1);
    r->text0 = text0;
    r->text1 = text1;
}

} // namespace bench

extern "C" int shf_get_key_value(const char *key, store_value_header *header, char **texts)
{
    const bench::record *r = bench::find(key, false);
    if (r == nullptr)
        return 1;
    texts[0] = bench::copy_out(r->text0);
    texts[1] = bench::copy_out(r->text1);
    if (texts[0] == nullptr || texts[1] == nullptr) {
        std::free(texts[0]);
        std::free(texts[1]);
        texts[0] = texts[1] = nullptr;
        return 1;
    }
    std::memcpy(header, &r->header, sizeof *header);
    return 0;
}

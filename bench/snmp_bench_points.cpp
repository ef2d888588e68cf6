// The SNMP agent benchmark's points: `snmp_bench_points DIR N` writes
// DIR/table.json, N DINT points at 1.3.6.1.4.1.55555.9.1.1 .. N (the
// baselines' identifiers), and publishes their values, k * 7 as the
// baselines hold them, in the host store at DIR/store.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "host/host_store.h"

int main(int argc, char **argv)
{
    if (argc != 3 || std::atol(argv[2]) < 1) {
        std::fprintf(stderr, "usage: snmp_bench_points DIR N\n");
        return 2;
    }
    const std::string dir = argv[1];
    const long count = std::atol(argv[2]);
    std::FILE *table = std::fopen((dir + "/table.json").c_str(), "w");
    if (table == nullptr || north_store_open((dir + "/store").c_str()) != 0) {
        std::fprintf(stderr, "snmp_bench_points: cannot write in %s\n", dir.c_str());
        return 1;
    }
    std::fputs("[\n", table);
    for (long k = 1; k <= count; ++k) {
        std::fprintf(
            table,
            "%s{\"ctrlName\": \"BENCH\", \"measureName\": \"p%ld\", \"dataType\": \"DINT\", "
            "\"measureUploadType\": \"periodic\", \"enableBit\": 0, "
            "\"northDataType\": \"DINT\", \"readWrite\": \"ro\", "
            "\"oid\": \"1.3.6.1.4.1.55555.9.1.%ld\"}\n",
            k > 1 ? "," : "", k, k);
        const std::string key = "BENCH.p" + std::to_string(k);
        const std::string text = std::to_string((k - 1) * 7);
        if (north_store_put(key.c_str(), 0, 0, text.c_str(), text.c_str()) != 0)
            return 1;
    }
    std::fputs("]\n", table);
    return std::fclose(table) == 0 ? 0 : 1;
}

// The service benchmarks' points: `service_points DIR N KIND` writes
// DIR/table.json, a mapping table of N points for KIND, and publishes
// their values in the host store at DIR/store, k * 7 for point k (1 to
// N), as the SNMP baselines hold them.
//   snmp    N DINT points at 1.3.6.1.4.1.55555.9.1.1 .. N (the static
//           subagents' identifiers)
//   modbus  N WORD points, one register each: holding registers 0 to
//           65535, then input registers from 0 (the values k * 7 cut to
//           16 bits)
//   iec104  N DINT onChange points, short floats (typeId 13) of common
//           address 1 at IOA k
// `service_points DIR N KIND OFFSET` publishes k * 7 + OFFSET instead:
// every point changed, for the IEC 104 station's event benchmark.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/host_store.h"

namespace
{

constexpr long registers = 65536; // addresses of one Modbus area

void write_object(std::FILE *table, long k, bool snmp, bool iec104)
{
    const char *comma = k > 1 ? "," : "";
    if (iec104) {
        std::fprintf(table,
                     "%s{\"ctrlName\": \"BENCH\", \"measureName\": \"p%ld\", \"dataType\": "
                     "\"DINT\", \"measureUploadType\": \"onChange\", \"enableBit\": 0, "
                     "\"northDataType\": \"DINT\", \"readWrite\": \"ro\", \"asduAddr\": 1, "
                     "\"typeId\": 13, \"startIOA\": %ld, \"transformType\": 0}\n",
                     comma, k, k);
        return;
    }
    if (snmp) {
        std::fprintf(
            table,
            "%s{\"ctrlName\": \"BENCH\", \"measureName\": \"p%ld\", \"dataType\": \"DINT\", "
            "\"measureUploadType\": \"periodic\", \"enableBit\": 0, "
            "\"northDataType\": \"DINT\", \"readWrite\": \"ro\", "
            "\"oid\": \"1.3.6.1.4.1.55555.9.1.%ld\"}\n",
            comma, k, k);
        return;
    }
    // Areas by their digit: 4 holding registers, 3 input registers; the
    // addresses are one-based.
    const int area = k <= registers ? 4 : 3;
    const long address = (k - 1) % registers + 1;
    std::fprintf(table,
                 "%s{\"ctrlName\": \"BENCH\", \"measureName\": \"p%ld\", \"dataType\": \"WORD\", "
                 "\"measureUploadType\": \"periodic\", \"enableBit\": 0, "
                 "\"northDataType\": \"WORD\", \"readWrite\": \"ro\", "
                 "\"startMapAddr\": \"%d%05ld\", \"endMapAddr\": \"%d%05ld\"}\n",
                 comma, k, area, address, area, address);
}

} // namespace

int main(int argc, char **argv)
{
    const long count = argc == 4 || argc == 5 ? std::atol(argv[2]) : 0;
    const bool snmp = count > 0 && std::strcmp(argv[3], "snmp") == 0;
    const bool iec104 = count > 0 && std::strcmp(argv[3], "iec104") == 0;
    const long offset = argc == 5 ? std::atol(argv[4]) : 0;
    if (count < 1 || (!snmp && !iec104 && std::strcmp(argv[3], "modbus") != 0) ||
        (!snmp && !iec104 && count > 2 * registers)) {
        std::fprintf(stderr,
                     "usage: service_points DIR N snmp|modbus|iec104 [OFFSET] "
                     "(modbus: N <= %ld)\n",
                     2 * registers);
        return 2;
    }
    const std::string dir = argv[1];
    std::FILE *table = std::fopen((dir + "/table.json").c_str(), "w");
    if (table == nullptr ||
        north_store_open_sized((dir + "/store").c_str(), std::size_t{256} << 20) != 0) {
        std::fprintf(stderr, "service_points: cannot write in %s\n", dir.c_str());
        return 1;
    }
    std::fputs("[\n", table);
    for (long k = 1; k <= count; ++k) {
        write_object(table, k, snmp, iec104);
        const std::string key = "BENCH.p" + std::to_string(k);
        const std::string text = std::to_string((k - 1) * 7 + offset);
        if (north_store_put(key.c_str(), 0, 0, text.c_str(), text.c_str()) != 0)
            return 1;
    }
    std::fputs("]\n", table);
    north_store_close();
    return std::fclose(table) == 0 ? 0 : 1;
}

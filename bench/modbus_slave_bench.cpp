// north-modbus-slave on the wire, against a plain libmodbus server in the
// same run. Wall-clock figures over loopback, printed as one JSON object
// for bench/report.py:
//  - requests per second reading 100 holding registers, with 1 and with 8
//    libmodbus masters, from the service (100 WORD points refreshed from
//    the host store every second) and from a libmodbus server answering
//    from a static modbus_mapping_t of 100 registers with modbus_receive()
//    and modbus_reply() in one select() loop, as libmodbus's own
//    bandwidth-server-many-up does;
//  - the longest answer delay a master sees while the service refreshes
//    10k points every 100 ms, and the same master's longest delay from the
//    plain server;
//  - the longest answer delay while another master connects, reads once
//    and leaves every 5 ms (each is a link of the status file);
//  - the longest answer delay while the service rereads its 10k-point
//    table (SIGHUP every 250 ms), refreshing it every 100 ms.
// Each delay figure is the median over the rounds of each round's longest
// delay (and 99th percentile).
// Rounds of the two servers alternate, and the median round counts, so a
// spell of load from elsewhere on the machine falls on both sides.
//
//   north_bench_modbus [--seconds S] [--rounds N]
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <modbus/modbus.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "host/host_store.h"

#ifndef NORTH_MODBUS_SLAVE_PATH
#error "NORTH_MODBUS_SLAVE_PATH: the service binary"
#endif

namespace
{

using clock_type = std::chrono::steady_clock;
constexpr int read_count = 100;

int free_port()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &size);
    close(fd);
    return ntohs(a.sin_port);
}

modbus_t *connect_master(int port)
{
    // The server may still be starting: a bounded number of tries.
    for (int attempt = 0; attempt < 200; ++attempt) {
        modbus_t *ctx = modbus_new_tcp("127.0.0.1", port);
        modbus_set_response_timeout(ctx, 2, 0);
        if (modbus_connect(ctx) == 0)
            return ctx;
        modbus_free(ctx);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::fprintf(stderr, "cannot connect to 127.0.0.1:%d\n", port);
    std::exit(1);
}

// The baseline: libmodbus's server loop over a static mapping.
[[noreturn]] void plain_server(int port)
{
    modbus_t *ctx = modbus_new_tcp("127.0.0.1", port);
    modbus_mapping_t *mapping = modbus_mapping_new(0, 0, read_count, 0);
    for (int k = 0; k < read_count; ++k)
        mapping->tab_registers[k] = static_cast<std::uint16_t>(k);
    const int server = modbus_tcp_listen(ctx, 16);
    fd_set all;
    FD_ZERO(&all);
    FD_SET(server, &all);
    int top = server;
    std::uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
    for (;;) {
        fd_set ready = all;
        if (select(top + 1, &ready, nullptr, nullptr, nullptr) < 0)
            _exit(1);
        for (int fd = 0; fd <= top; ++fd) {
            if (!FD_ISSET(fd, &ready))
                continue;
            if (fd == server) {
                const int client = accept(server, nullptr, nullptr);
                if (client >= 0) {
                    FD_SET(client, &all);
                    top = std::max(top, client);
                }
                continue;
            }
            modbus_set_socket(ctx, fd);
            const int rc = modbus_receive(ctx, query);
            if (rc > 0) {
                modbus_reply(ctx, query, rc, mapping);
            } else if (rc == -1) {
                close(fd);
                FD_CLR(fd, &all);
            }
        }
    }
}

struct server {
    pid_t pid = -1;
    int port = 0;
    void stop()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        pid = -1;
    }
};

server start_plain()
{
    server s;
    s.port = free_port();
    s.pid = fork();
    if (s.pid == 0)
        plain_server(s.port);
    return s;
}

server start_service(const std::string &dir, const std::string &table, long interval_ms)
{
    server s;
    s.port = free_port();
    const std::string listen = "127.0.0.1:" + std::to_string(s.port);
    const std::string status = dir + "/status.json";
    const std::string store = dir + "/store";
    const std::string interval = std::to_string(interval_ms);
    s.pid = fork();
    if (s.pid == 0) {
        execl(NORTH_MODBUS_SLAVE_PATH, "north-modbus-slave", "--table", table.c_str(), "--listen",
              listen.c_str(), "--status", status.c_str(), "--store", store.c_str(), "--interval",
              interval.c_str(), "--log-level", "fatal", static_cast<char *>(nullptr));
        _exit(127);
    }
    // The service creates its status file just before it serves: a master
    // that connects earlier waits in the backlog for the start, which is
    // not what is measured.
    for (int k = 0; k < 1000 && access(status.c_str(), F_OK) != 0; ++k)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return s;
}

// Requests per second of `masters` masters, each reading 100 registers
// back to back for `seconds`.
double throughput(int port, int masters, double seconds)
{
    std::vector<modbus_t *> contexts;
    for (int k = 0; k < masters; ++k)
        contexts.push_back(connect_master(port));
    std::atomic<long> done{0};
    std::atomic<bool> failed{false};
    const auto end = clock_type::now() + std::chrono::duration<double>(seconds);
    const auto start = clock_type::now();
    std::vector<std::thread> threads;
    for (auto *ctx : contexts)
        threads.emplace_back([&, ctx] {
            std::uint16_t registers[read_count];
            long n = 0;
            while (clock_type::now() < end) {
                if (modbus_read_registers(ctx, 0, read_count, registers) != read_count) {
                    failed = true;
                    break;
                }
                ++n;
            }
            done += n;
        });
    for (auto &t : threads)
        t.join();
    const double elapsed = std::chrono::duration<double>(clock_type::now() - start).count();
    for (auto *ctx : contexts) {
        modbus_close(ctx);
        modbus_free(ctx);
    }
    if (failed) {
        std::fprintf(stderr, "a read failed: %s\n", modbus_strerror(errno));
        std::exit(1);
    }
    return static_cast<double>(done) / elapsed;
}

struct delays {
    double longest_ms;
    double p99_ms;
    long requests;
    int changes; // times the last point's value changed: refresh cycles seen
};

enum class disturbance {
    none,
    publish,  // the last point changes in the store every 20 ms
    reconnect, // another master connects, reads once and leaves every 5 ms
    reload     // the service is sent SIGHUP every 250 ms
};

// One master reading 100 registers back to back for `seconds` while
// `what` goes on beside it.
delays answer_delays(int port, double seconds, disturbance what, pid_t pid = -1)
{
    modbus_t *ctx = connect_master(port);
    std::atomic<bool> stop{false};
    std::thread beside;
    const bool publish = what == disturbance::publish;
    if (publish)
        beside = std::thread([&] {
            for (int k = 1; !stop; ++k) {
                north_store_put("B.p9999", 0, 0, std::to_string(k).c_str(),
                                std::to_string(k).c_str());
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    else if (what == disturbance::reload)
        beside = std::thread([&] {
            while (!stop) {
                kill(pid, SIGHUP);
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
            }
        });
    else if (what == disturbance::reconnect)
        beside = std::thread([&] {
            std::uint16_t one;
            while (!stop) {
                modbus_t *other = connect_master(port);
                modbus_read_registers(other, 0, 1, &one);
                modbus_close(other);
                modbus_free(other);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    std::vector<double> times;
    std::uint16_t registers[read_count];
    std::uint16_t last = 0;
    int changes = 0;
    const int first = publish ? 10000 - read_count : 0;
    const auto end = clock_type::now() + std::chrono::duration<double>(seconds);
    while (clock_type::now() < end) {
        const auto t0 = clock_type::now();
        if (modbus_read_registers(ctx, first, read_count, registers) != read_count) {
            std::fprintf(stderr, "a read failed: %s\n", modbus_strerror(errno));
            std::exit(1);
        }
        times.push_back(std::chrono::duration<double, std::milli>(clock_type::now() - t0).count());
        changes += registers[read_count - 1] != last;
        last = registers[read_count - 1];
    }
    stop = true;
    if (beside.joinable())
        beside.join();
    modbus_close(ctx);
    modbus_free(ctx);
    std::sort(times.begin(), times.end());
    return {times.back(), times[times.size() * 99 / 100], static_cast<long>(times.size()), changes};
}

// A table of `n` WORD holding registers "B.p0" ... at 0 to n - 1, and their
// records in the store.
std::string write_table(const std::string &dir, int n)
{
    const std::string path = dir + "/table" + std::to_string(n) + ".json";
    std::ofstream out(path);
    out << "[";
    char addr[16];
    for (int k = 0; k < n; ++k) {
        std::snprintf(addr, sizeof addr, "4%05d", k + 1);
        out << (k ? ",\n" : "") << R"({"ctrlName":"B","measureName":"p)" << k
            << R"(","dataType":"WORD","measureUploadType":"periodic","enableBit":0,)"
            << R"("northDataType":"WORD","readWrite":"ro","startMapAddr":")" << addr
            << R"(","endMapAddr":")" << addr << R"("})";
        const std::string key = "B.p" + std::to_string(k);
        north_store_put(key.c_str(), 0, 0, std::to_string(k % 65536).c_str(),
                        std::to_string(k % 65536).c_str());
    }
    out << "]\n";
    return path;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The medians of a delay run's rounds.
double longest(const std::vector<delays> &runs)
{
    std::vector<double> v;
    for (const auto &d : runs)
        v.push_back(d.longest_ms);
    return median(v);
}

double p99(const std::vector<delays> &runs)
{
    std::vector<double> v;
    for (const auto &d : runs)
        v.push_back(d.p99_ms);
    return median(v);
}

} // namespace

int main(int argc, char **argv)
{
    double seconds = 1.0;
    int rounds = 3;
    for (int k = 1; k + 1 < argc; k += 2) {
        if (std::strcmp(argv[k], "--seconds") == 0)
            seconds = std::atof(argv[k + 1]);
        else if (std::strcmp(argv[k], "--rounds") == 0)
            rounds = std::max(1, std::atoi(argv[k + 1]));
    }
    std::string dir =
        (std::filesystem::temp_directory_path() / "north-bench-modbus-XXXXXX").string();
    if (mkdtemp(dir.data()) == nullptr)
        return 1;
    if (north_store_open((dir + "/store").c_str()) != 0)
        return 1;
    const std::string small = write_table(dir, read_count);
    const std::string large = write_table(dir, 10000);

    std::printf("{\n");
    for (int masters : {1, 8}) {
        std::vector<double> service_rates, plain_rates;
        for (int r = 0; r < rounds; ++r) {
            server plain = start_plain();
            plain_rates.push_back(throughput(plain.port, masters, seconds));
            plain.stop();
            server service = start_service(dir, small, 1000);
            service_rates.push_back(throughput(service.port, masters, seconds));
            service.stop();
        }
        std::printf(" \"read100_masters%d\": {\"service_per_s\": %.0f, \"plain_per_s\": %.0f},\n",
                    masters, median(service_rates), median(plain_rates));
        std::fflush(stdout);
    }
    // Each delay run `rounds` times, the plain server's beside the
    // service's; the median round's longest delay counts, as one spell of
    // load elsewhere can make any single longest delay.
    std::vector<delays> base, base_reconnect, during, reloading, reconnect;
    for (int r = 0; r < rounds; ++r) {
        server plain = start_plain();
        base.push_back(answer_delays(plain.port, 2 * seconds, disturbance::none));
        base_reconnect.push_back(answer_delays(plain.port, 2 * seconds, disturbance::reconnect));
        plain.stop();
        server service = start_service(dir, large, 100);
        during.push_back(answer_delays(service.port, 2 * seconds, disturbance::publish));
        service.stop();
        service = start_service(dir, large, 100);
        reloading.push_back(
            answer_delays(service.port, 2 * seconds, disturbance::reload, service.pid));
        service.stop();
        service = start_service(dir, small, 1000);
        reconnect.push_back(answer_delays(service.port, 2 * seconds, disturbance::reconnect));
        service.stop();
    }
    std::printf(" \"delay_reconnects\": {\"service_longest_ms\": %.3f, \"service_p99_ms\": %.3f,"
                " \"plain_longest_ms\": %.3f, \"plain_p99_ms\": %.3f},\n",
                longest(reconnect), p99(reconnect), longest(base_reconnect), p99(base_reconnect));
    std::printf(" \"delay_reload10k\": {\"service_longest_ms\": %.3f, \"service_p99_ms\": %.3f},\n",
                longest(reloading), p99(reloading));
    std::printf(" \"delay_refresh10k\": {\"service_longest_ms\": %.3f, \"service_p99_ms\": %.3f,"
                " \"service_requests\": %ld, \"refresh_changes_seen\": %d,"
                " \"plain_longest_ms\": %.3f, \"plain_p99_ms\": %.3f}\n}\n",
                longest(during), p99(during), during[0].requests, during[0].changes, longest(base),
                p99(base));
    north_store_close();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return 0;
}

// What the files of the addon share: the argument checks and errors at
// the edge, the JS forms of point values, the points' descriptions, the
// log capture of a parse, and what each file adds to the module. One file
// per job: addon.cpp (the module, the codes and option rows it exports),
// log.cpp, values.cpp, describe.cpp, table.cpp, status.cpp, store.cpp.
#ifndef NORTH_NODE_ADDON_H
#define NORTH_NODE_ADDON_H

#include <napi.h>

#include "north.h"
#include "north_service.h"

#include <jansson.h>

#include "zlog.h"

#ifdef NORTH_PLATFORM_HOST
#include "host/host_log.h"
#endif

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace north::node
{

namespace svc = north::service;

/* ---------------------------------------------------------------------- */
/* errors and arguments (addon.cpp)                                       */
/* ---------------------------------------------------------------------- */

// The codes of write()'s refusals, exported as writeErrors: the services
// map each to their protocol's refusal by these, not by copies of them.
struct write_error {
    const char *key;  // writeErrors' key
    const char *code; // the Error's `code`
};
constexpr write_error not_writable{"notWritable", "ENOTWRITABLE"};
constexpr write_error wrong_type{"type", "ETYPE"};
constexpr write_error out_of_range{"range", "ERANGE"};
constexpr write_error store_failed{"store", "ESTORE"};
constexpr write_error write_errors[] = {not_writable, wrong_type, out_of_range, store_failed};

// An Error whose `code` names the refusal (ENOTWRITABLE, ETYPE, ...).
[[noreturn]] void throw_coded(Napi::Env env, const char *code, const std::string &message);
[[noreturn]] void throw_type(Napi::Env env, const std::string &message);
// Argument k, or a TypeError naming `what`.
std::string string_arg(const Napi::CallbackInfo &info, std::size_t k, const char *what);
std::int64_t integer_arg(const Napi::CallbackInfo &info, std::size_t k, const char *what);

/* ---------------------------------------------------------------------- */
/* log (log.cpp)                                                          */
/* ---------------------------------------------------------------------- */

#ifdef NORTH_PLATFORM_HOST
// The lines the library logs while a table is parsed: kept to name the
// refusal of each rejected object, then written on as they came once the
// parse is done. Another thread may log meanwhile (a status edit, the
// event loop while openAsync() parses on a worker): its line is kept too,
// under the lock, is no parse's refusal, and comes out after the parse.
struct log_record {
    int level;
    std::string source, func, message;
    long line;
    std::thread::id thread;
};

// One capture for the process, never destroyed: a thread that read the
// sink just before it was taken away still finds it.
struct log_capture {
    std::vector<log_record> lines;
    std::mutex lock;

    static log_capture &instance()
    {
        static log_capture *capture = new log_capture;
        return *capture;
    }

    // The lines the library logs from now until end().
    void begin() { north_host_log_set_sink(capture_line, this); }
    std::vector<log_record> end()
    {
        north_host_log_set_sink(nullptr, nullptr);
        const std::lock_guard<std::mutex> hold(lock);
        std::vector<log_record> taken;
        taken.swap(lines);
        return taken;
    }

    static void capture_line(void *ctx, int level, const char *source, const char *func, long line,
                             const char *message)
    {
        // Not ctx: a thread that reads the sink while it is set or taken
        // away may see the function with the other context.
        (void)ctx;
        log_capture *self = &instance();
        const std::lock_guard<std::mutex> hold(self->lock);
        self->lines.push_back({level, source, func, message, line, std::this_thread::get_id()});
    }

    // Writes the captured lines to the log as the library would have.
    static void replay(const std::vector<log_record> &lines)
    {
        for (const log_record &r : lines)
            zlog(ilogger, r.source.data(), r.source.size(), r.func.data(), r.func.size(), r.line,
                 r.level, "%s", r.message.c_str());
    }
};
#endif


void export_log(Napi::Env env, Napi::Object exports);

/* ---------------------------------------------------------------------- */
/* values (values.cpp)                                                    */
/* ---------------------------------------------------------------------- */

// A JS value in a point's form, for a write or a change check.
enum class conversion { ok, wrong_type, out_of_range };

conversion to_point_value(const svc::data_type &type, const Napi::Value &js, svc::point_value &out);
// A cell's JS value: number, bigint (LONG, ULONG), string, boolean (BIT).
Napi::Value cell_value(Napi::Env env, const mapping_table_entry &entry, int cell);
// check_mapping_table_value_update() of `value` against cell `cell`.
bool cell_differs(const mapping_table_entry &entry, int cell, const svc::point_value &value);
// The JS value a point of `type` takes, for a refusal's message.
const char *expected_js(const svc::data_type &type);

/* ---------------------------------------------------------------------- */
/* points and protocol records as plain objects (describe.cpp)            */
/* ---------------------------------------------------------------------- */

// The points' descriptions as one JSON text, written where the table is
// parsed (off the loop for openAsync) and given to JSON.parse on the
// loop: 10k points of some twenty properties took 100 ms set one by one
// through Node-API. Texts are the library's bytes; a non-finite number
// is null.
class json_out
{
  public:
    void begin()
    {
        separate();
        text_ += '{';
        first_ = true;
    }
    void end()
    {
        text_ += '}';
        first_ = false;
    }
    void begin_array()
    {
        text_ += '[';
        first_ = true;
    }
    void end_array()
    {
        text_ += ']';
        first_ = false;
    }
    void key(const char *name)
    {
        separate();
        quote(name);
        text_ += ':';
        first_ = true; // the value needs no comma
    }
    void number(const char *name, double v)
    {
        key(name);
        first_ = false;
        if (!std::isfinite(v)) {
            text_ += "null";
            return;
        }
        char digits[32];
        std::snprintf(digits, sizeof digits, "%.17g", v);
        text_ += digits;
    }
    void string(const char *name, const std::string &v)
    {
        key(name);
        first_ = false;
        quote(v);
    }
    void boolean(const char *name, bool v)
    {
        key(name);
        first_ = false;
        text_ += v ? "true" : "false";
    }
    void null(const char *name)
    {
        key(name);
        first_ = false;
        text_ += "null";
    }
    std::string take() { return std::move(text_); }

  private:
    std::string text_;
    bool first_ = true;

    void separate()
    {
        if (!first_)
            text_ += ',';
        first_ = false;
    }
    void quote(const std::string &v)
    {
        text_ += '"';
        for (const char c : v) {
            const auto u = static_cast<unsigned char>(c);
            if (c == '"' || c == '\\') {
                text_ += '\\';
                text_ += c;
            } else if (u < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", u);
                text_ += escaped;
            } else {
                text_ += c;
            }
        }
        text_ += '"';
    }
};

// A parsed point for the JS face (index.d.ts, Point).
void describe(json_out &o, north_protocol_kind kind, const svc::table_point &point,
              std::size_t index);
// Sets what the parse of a `kind` record needs that no key carries.
void prepare_record(north_protocol_kind kind, const json_t *object, void *args);

/* ---------------------------------------------------------------------- */
/* the table, the status file, the store                                  */
/* ---------------------------------------------------------------------- */

void export_table(Napi::Env env, Napi::Object exports); // table.cpp
void export_status(Napi::Env env, Napi::Object exports); // status.cpp
void export_store(Napi::Env env, Napi::Object exports);  // store.cpp

} // namespace north::node

#endif /* NORTH_NODE_ADDON_H */

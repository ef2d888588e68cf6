// north.node: the library from Node.js. A thin Node-API layer over north.h,
// the platform headers and services/common, used exactly as a C++ service
// uses them: one Table handle per parsed mapping table, the value forms and
// the write hook of services/common, the status-file calls, the store and
// the platform log. index.js is its JS face; index.d.ts documents it.
#include <napi.h>

#include "north.h"
#include "json_arena.h"
#include "north_service.h"

#include "common.h"
#include "zlog.h"

#ifdef NORTH_PLATFORM_HOST
#include "host/host_log.h"
#include "host/host_store.h"

#include <lmdb.h>
#endif

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>


namespace
{

namespace svc = north::service;

/* ---------------------------------------------------------------------- */
/* errors                                                                 */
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
[[noreturn]] void throw_coded(Napi::Env env, const char *code, const std::string &message)
{
    Napi::Error error = Napi::Error::New(env, message);
    error.Set("code", Napi::String::New(env, code));
    throw error;
}

[[noreturn]] void throw_type(Napi::Env env, const std::string &message)
{
    throw Napi::TypeError::New(env, message);
}

std::string string_arg(const Napi::CallbackInfo &info, std::size_t k, const char *what)
{
    if (info.Length() <= k || !info[k].IsString())
        throw_type(info.Env(), std::string(what) + " must be a string");
    return info[k].As<Napi::String>().Utf8Value();
}

std::int64_t integer_arg(const Napi::CallbackInfo &info, std::size_t k, const char *what)
{
    if (info.Length() <= k || !info[k].IsNumber())
        throw_type(info.Env(), std::string(what) + " must be an integer");
    const double d = info[k].As<Napi::Number>().DoubleValue();
    if (std::trunc(d) != d || std::fabs(d) > 9007199254740991.0)
        throw_type(info.Env(), std::string(what) + " must be an integer");
    return static_cast<std::int64_t>(d);
}

/* ---------------------------------------------------------------------- */
/* log                                                                    */
/* ---------------------------------------------------------------------- */

// The level of a JS level argument: a name (debug ... fatal) or a number.
int level_arg(const Napi::CallbackInfo &info, std::size_t k)
{
    if (info.Length() > k && info[k].IsNumber())
        return info[k].As<Napi::Number>().Int32Value();
    const std::string name = string_arg(info, k, "level");
    const int level = svc::log_level_from_name(name.c_str());
    if (level < 0) {
        std::string names;
        for (const auto &known : svc::log_levels())
            names += (names.empty() ? "" : ", ") + std::string(known.first);
        throw Napi::RangeError::New(info.Env(), "unknown log level '" + name + "' (" + names + ")");
    }
    return level;
}

// log(level, source, message[, func[, line]]): one line of the platform log.
Napi::Value log_line(const Napi::CallbackInfo &info)
{
    const int level = level_arg(info, 0);
    if (!NORTH_ZLOG_ENABLED(ilogger, level))
        return info.Env().Undefined();
    const std::string source = string_arg(info, 1, "source");
    const std::string message = string_arg(info, 2, "message");
    const std::string func = info.Length() > 3 && info[3].IsString()
                                 ? info[3].As<Napi::String>().Utf8Value()
                                 : std::string("js");
    const long line = info.Length() > 4 && info[4].IsNumber()
                          ? static_cast<long>(info[4].As<Napi::Number>().Int64Value())
                          : 0;
    zlog(ilogger, source.data(), source.size(), func.data(), func.size(), line, level, "%s",
         message.c_str());
    return info.Env().Undefined();
}

Napi::Value log_enabled(const Napi::CallbackInfo &info)
{
    return Napi::Boolean::New(info.Env(), NORTH_ZLOG_ENABLED(ilogger, level_arg(info, 0)));
}

// setLogSource(name): the source of the lines services/common writes
// (a table's "left out" lines), the service's name as in the C++ services.
Napi::Value set_log_source(const Napi::CallbackInfo &info)
{
    static std::string source; // the lines point into it from now on
    source = string_arg(info, 0, "source");
    svc::log_source = source.c_str();
    return info.Env().Undefined();
}

Napi::Value set_log_level(const Napi::CallbackInfo &info)
{
    const int level = level_arg(info, 0);
#ifdef NORTH_PLATFORM_HOST
    north_host_log_set_threshold(level);
#else
    (void)level; // the gateway's zlog takes its levels from its own configuration
#endif
    return info.Env().Undefined();
}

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

/* ---------------------------------------------------------------------- */
/* values                                                                 */
/* ---------------------------------------------------------------------- */

// A JS value in a point's form, for a write or a change check.
enum class conversion { ok, wrong_type, out_of_range };

constexpr double two_63 = 9223372036854775808.0;

// Integers: a number that holds an integer, or a bigint. ULONG takes 0 to
// 2^64 - 1 and travels as the same 64 bits in a signed integer, as
// value_text() expects; the other types' ranges are value_text()'s.
conversion to_integer(const svc::data_type &type, const Napi::Value &js, std::int64_t &out)
{
    const bool ulong = type.code == NORTH_TYPE_ULONG;
    if (js.IsBigInt()) {
        bool lossless = false;
        if (ulong) {
            const std::uint64_t u = js.As<Napi::BigInt>().Uint64Value(&lossless);
            out = static_cast<std::int64_t>(u);
        } else {
            out = js.As<Napi::BigInt>().Int64Value(&lossless);
        }
        return lossless ? conversion::ok : conversion::out_of_range;
    }
    if (!js.IsNumber())
        return conversion::wrong_type;
    const double d = js.As<Napi::Number>().DoubleValue();
    if (std::trunc(d) != d) // NaN and the infinities included
        return conversion::out_of_range;
    if (ulong) {
        if (d < 0 || d >= 2 * two_63)
            return conversion::out_of_range;
        out = static_cast<std::int64_t>(static_cast<std::uint64_t>(d));
        return conversion::ok;
    }
    if (d < -two_63 || d >= two_63)
        return conversion::out_of_range;
    out = static_cast<std::int64_t>(d);
    return conversion::ok;
}

conversion to_point_value(const svc::data_type &type, const Napi::Value &js, svc::point_value &out)
{
    out = svc::point_value{};
    switch (type.kind) {
    case svc::type_kind::text:
        if (!js.IsString())
            return conversion::wrong_type;
        out.form = svc::point_value::shape::text;
        out.text = js.As<Napi::String>().Utf8Value();
        // The store's texts end at their first NUL: such a text cannot be kept whole.
        return out.text.find('\0') == std::string::npos ? conversion::ok
                                                        : conversion::out_of_range;
    case svc::type_kind::real: {
        if (!js.IsNumber())
            return conversion::wrong_type;
        out.form = svc::point_value::shape::real;
        out.real = js.As<Napi::Number>().DoubleValue();
        // A finite double beyond the float's range would arrive as an infinity.
        if (type.bits == 32 && std::isfinite(out.real) &&
            std::fabs(out.real) > static_cast<double>(std::numeric_limits<float>::max()))
            return conversion::out_of_range;
        return conversion::ok;
    }
    case svc::type_kind::bit:
        if (js.IsBoolean()) {
            out.integer = js.As<Napi::Boolean>().Value() ? 1 : 0;
            return conversion::ok;
        }
        return to_integer(type, js, out.integer);
    default: return to_integer(type, js, out.integer);
    }
}

// A cell's JS value: number, bigint (LONG, ULONG), string, boolean (BIT).
Napi::Value cell_value(Napi::Env env, const mapping_table_entry &entry, int cell)
{
    const svc::data_type *type = svc::data_type_of(entry.northDataType);
    if (type == nullptr)
        return env.Undefined();
    const svc::point_value v = svc::read_point(entry, cell);
    switch (type->kind) {
    case svc::type_kind::bit: return Napi::Boolean::New(env, v.integer != 0);
    case svc::type_kind::real: return Napi::Number::New(env, v.real);
    case svc::type_kind::text: return Napi::String::New(env, v.text);
    default: break;
    }
    if (type->code == NORTH_TYPE_ULONG)
        return Napi::BigInt::New(env, static_cast<std::uint64_t>(v.integer));
    if (type->code == NORTH_TYPE_LONG)
        return Napi::BigInt::New(env, v.integer);
    return Napi::Number::New(env, static_cast<double>(v.integer));
}

// check_mapping_table_value_update() of `value` against cell `cell`.
bool cell_differs(const mapping_table_entry &entry, int cell, const svc::point_value &value)
{
    return check_mapping_table_value_update(&entry, cell, &value.integer, &value.real,
                                            value.text.c_str()) != 0;
}

/* ---------------------------------------------------------------------- */
/* points and protocol records as plain objects                           */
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

void record_object(json_out &o, north_protocol_kind kind, const void *args)
{
    o.begin();
    const auto num = [&](const char *name, std::int32_t v) { o.number(name, v); };
    const auto text = [&](const char *name, const char *v) { o.string(name, v); };
    if (args == nullptr)
        kind = NORTH_PROTO_NONE;
    switch (kind) {
    case NORTH_PROTO_MODBUS_SLAVE: {
        const auto *r = static_cast<const modbus_slave_args *>(args);
        num("function", r->function);
        text("startMapAddrText", r->startMapAddrText);
        num("startMapAddr", r->startMapAddr);
        num("endMapAddr", r->endMapAddr);
        break;
    }
    case NORTH_PROTO_IEC_SERVER: {
        const auto *r = static_cast<const iec_server_args *>(args);
        num("asduAddr", r->asduAddr);
        num("typeId", r->typeId);
        num("startIOA", r->startIOA);
        num("transformType", r->transformType);
        num("startBit", r->startBit);
        num("endBit", r->endBit);
        break;
    }
    case NORTH_PROTO_OPCUA_SERVER: {
        const auto *r = static_cast<const opcua_server_args *>(args);
        text("nodeId", r->nodeId);
        num("nsIndex", r->nsIndex);
        num("idType", r->idType);
        num("numericId", r->numericId);
        text("stringId", r->stringId);
        break;
    }
    case NORTH_PROTO_SL651: num("identifi", static_cast<const sl651_args *>(args)->identifi); break;
    case NORTH_PROTO_HJ212_CLIENT: {
        const auto *r = static_cast<const hj212_client_args *>(args);
        text("encode", r->encode);
        text("block", r->block);
        break;
    }
    case NORTH_PROTO_BACNET_SERVER: {
        const auto *r = static_cast<const bacnet_server_args *>(args);
        num("objectType", r->objectType);
        num("objectInstance", r->objectInstance);
        break;
    }
    case NORTH_PROTO_DNP3: {
        const auto *r = static_cast<const dnp3_args *>(args);
        num("addrType", r->addrType);
        num("addr", r->addr);
        break;
    }
    case NORTH_PROTO_IEC61850_SERVER: {
        const auto *r = static_cast<const iec61850_server_args *>(args);
        num("cdcType", r->cdcType);
        text("daRef", r->daRef);
        text("doRef", r->doRef);
        num("addDataSet", r->addDataSet);
        text("dataSetName", r->dataSetName);
        num("transformType", r->transformType);
        num("startBit", r->startBit);
        num("endBit", r->endBit);
        break;
    }
    case NORTH_PROTO_SNMP_AGENT: {
        const auto *r = static_cast<const snmp_agent_args *>(args);
        text("oid", r->oid);
        num("index", r->index);
        break;
    }
    default: break; // kind 8: no record
    }
    o.end();
}

// A parsed point for the JS face (index.d.ts, Point).
void describe(json_out &o, north_protocol_kind kind, const svc::table_point &point,
              std::size_t index)
{
    const mapping_table_entry &e = point.entry;
    o.begin();
    o.number("index", static_cast<double>(index));
    o.number("object", static_cast<double>(point.object));
    o.string("ctrlName", e.ctrlName);
    o.string("measureName", e.measureName);
    char key[NORTH_STORE_KEY_SIZE];
    o.string("key", std::string(key, north_store_key(&e, key)));
    o.number("dataType", e.dataType);
    o.number("northDataType", e.northDataType);
    const svc::data_type *type = svc::data_type_of(e.northDataType);
    if (type != nullptr)
        o.string("typeName", type->name);
    else
        o.null("typeName"); // undefined in JS (index.js)
    o.number("readWrite", e.readWrite);
    o.boolean("readable", svc::point_readable(e));
    o.boolean("writable", svc::point_writable(e));
    o.number("measureUploadType", e.measureUploadType);
    o.number("enableBit", e.enableBit);
    o.number("deadZonePercent", e.deadZonePercent);
    o.key("args");
    record_object(o, kind, e.args);
    o.end();
}

// Kind 3's identifier kind is an input of the parse that no key carries:
// it is read here from the node id text, "i=" after the first ';' numeric,
// anything else a string, so that the parse splits what the text holds.
void prepare_record(north_protocol_kind kind, const json_t *object, void *args)
{
    if (kind != NORTH_PROTO_OPCUA_SERVER)
        return;
    const char *text = json_string_value(json_object_get(object, "nodeId"));
    if (text == nullptr)
        return;
    const char *semicolon = std::strchr(text, ';');
    static_cast<opcua_server_args *>(args)->idType =
        semicolon != nullptr && std::strncmp(semicolon + 1, "i=", 2) == 0 ? 1 : 0;
}

/* ---------------------------------------------------------------------- */
/* Table                                                                  */
/* ---------------------------------------------------------------------- */

struct point_state {
    bool refreshed = false; /**< a refresh has ever succeeded */
    bool last_ok = false;   /**< the last refresh succeeded (false while backing off) */
};

// A STRING point's text is served whole up to this many bytes (grown
// through services/common's text cells); the read-out of a text reserves
// as much, so it is no larger than a protocol needs.
constexpr std::uint32_t text_capacity = 4096;

// A mapping table parsed and made ready to serve, on the loop or off it
// (openAsync): services/common's parse, the JSON in an arena that goes
// whole once the points are parsed.
struct built_table {
    north_protocol_kind kind = 0;
    std::unique_ptr<svc::point_table> table;
    struct refusal {
        std::size_t object;
        std::string name, message;
    };
    std::vector<refusal> rejected;
    std::vector<std::string> points; // the points described (describe()), a JSON array per points_per_text
    std::string error;  // why there is no table
};

// One parse at a time: the log capture that names each refusal is the process's.
std::mutex build_lock;

// Points per JSON text of the descriptions: openAsync() makes one text's
// points at a time between turns of the event loop, some 4 ms each; one
// text of 100k points held it for 200 ms.
constexpr std::size_t points_per_text = 2048;

// Parses the table at `path`, or in `text` when `path` is empty. Any thread.
void build_table(built_table &out, const std::string &path, const std::string &text)
{
    const std::lock_guard<std::mutex> hold(build_lock);
    const std::string name = path.empty() ? "<text>" : path;
    svc::json_arena arena;
    json_error_t error;
    const json_t *root = path.empty() ? json_loadb(text.data(), text.size(), 0, &error)
                                      : json_load_file(path.c_str(), 0, &error);
    if (root == nullptr) {
        out.error = "cannot read mapping table " + name + ": " + error.text + " (line " +
                    std::to_string(error.line) + ", column " + std::to_string(error.column) + ")";
        return;
    }
    if (!json_is_array(root)) {
        out.error = "mapping table " + name + ": not a JSON array of points";
        return;
    }
    const std::size_t record_size = north_protocol_record_size(out.kind);
    svc::parse_hooks hooks;
#ifdef NORTH_PLATFORM_HOST
    // The library's lines are kept and written on after the parse; the
    // last error line of this thread since an object's parse began is
    // that object's refusal.
    log_capture &capture = log_capture::instance();
    std::size_t mark = 0;
    hooks.prepare = [&](const json_t *object, void *args) {
        {
            const std::lock_guard<std::mutex> held(capture.lock);
            mark = capture.lines.size();
        }
        prepare_record(out.kind, object, args);
    };
    hooks.refused = [&](std::size_t k, const mapping_table_entry &e) {
        std::string message = "rejected by the library";
        {
            const std::lock_guard<std::mutex> held(capture.lock);
            for (std::size_t n = mark; n < capture.lines.size(); ++n)
                if (capture.lines[n].level >= ZLOG_LEVEL_ERROR &&
                    capture.lines[n].thread == std::this_thread::get_id())
                    message = capture.lines[n].message;
        }
        out.rejected.push_back({k, std::string(e.ctrlName) + "." + e.measureName, message});
    };
    capture.begin();
    out.table = svc::parse_table(root, name.c_str(), out.kind, record_size, hooks);
    log_capture::replay(capture.end());
#else
    hooks.prepare = [&](const json_t *object, void *args) { prepare_record(out.kind, object, args); };
    hooks.refused = [&](std::size_t k, const mapping_table_entry &e) {
        out.rejected.push_back(
            {k, std::string(e.ctrlName) + "." + e.measureName, "rejected by the library"});
    };
    out.table = svc::parse_table(root, name.c_str(), out.kind, record_size, hooks);
#endif
    if (out.table == nullptr) {
        out.error = "mapping table " + name + ": no memory for its points";
        return;
    }
    json_out points;
    points.begin_array();
    for (std::size_t index = 0; index < out.table->points.size(); ++index) {
        if (index > 0 && index % points_per_text == 0) {
            points.end_array();
            out.points.push_back(points.take());
            points.begin_array();
        }
        svc::table_point &point = *out.table->points[index];
        if (point.entry.northDataType == NORTH_TYPE_STRING)
            point.text.capacity = text_capacity;
        describe(points, out.kind, point, index);
    }
    points.end_array();
    out.points.push_back(points.take());
    // What the service serves is taken from the records: they go, and
    // the memory with them.
    out.table->drop_records();
}

north_protocol_kind kind_arg(const Napi::CallbackInfo &info)
{
    const std::int64_t kind = integer_arg(info, 0, "kind");
    if (kind < 1 || kind > 10)
        throw Napi::RangeError::New(info.Env(), "kind " + std::to_string(kind) +
                                                    " is no protocol kind (1 to 10)");
    return static_cast<north_protocol_kind>(kind);
}

// (kind, path, text) as the table's source: `path` or `text` (the other null).
void source_args(const Napi::CallbackInfo &info, std::string &path, std::string &text)
{
    if (info.Length() > 1 && info[1].IsString())
        path = info[1].As<Napi::String>().Utf8Value();
    else
        text = string_arg(info, 2, "text");
}

class Table : public Napi::ObjectWrap<Table>
{
  public:
    static Napi::Function define(Napi::Env env)
    {
        Napi::Function cls = DefineClass(env, "NativeTable",
                           {
                               InstanceMethod<&Table::refresh>("refresh"),
                               InstanceMethod<&Table::refresh_all>("refreshAll"),
                               InstanceMethod<&Table::value>("value"),
                               InstanceMethod<&Table::refreshed>("refreshed"),
                               InstanceMethod<&Table::last_refresh_ok>("lastRefreshOk"),
                               InstanceMethod<&Table::changed>("changed"),
                               InstanceMethod<&Table::find>("find"),
                               InstanceMethod<&Table::write>("write"),
                               InstanceMethod<&Table::close>("close"),
                               InstanceMethod<&Table::info>("info"),
                               InstanceMethod<&Table::carry_from>("carryFrom"),
                           });
        // The class of the tables openAsync() makes, for this environment.
        env.SetInstanceData<Napi::FunctionReference>(new Napi::FunctionReference(Napi::Persistent(cls)));
        return cls;
    }

    // new NativeTable(kind, path, text): `path` or `text` (the other null);
    // new NativeTable(external) adopts what openAsync() built.
    explicit Table(const Napi::CallbackInfo &info) : Napi::ObjectWrap<Table>(info)
    {
        Napi::Env env = info.Env();
        if (info.Length() == 1 && info[0].IsExternal()) {
            adopt(env, *info[0].As<Napi::External<built_table>>().Data());
            return;
        }
        built_table built;
        built.kind = kind_arg(info);
        std::string path, text;
        source_args(info, path, text);
        build_table(built, path, text);
        adopt(env, built);
    }

  private:
    north_protocol_kind kind_ = 0;
    std::unique_ptr<svc::point_table> table_;
    std::vector<point_state> state_;
    std::unordered_map<const mapping_table_entry *, std::size_t> index_of_;
    Napi::Reference<Napi::Array> rejected_;

    std::vector<std::string> points_json_; // until info() gives them to the JS face

    // Takes the built table over, on the loop.
    void adopt(Napi::Env env, built_table &built)
    {
        if (built.table == nullptr)
            throw Napi::Error::New(env, built.error);
        kind_ = built.kind;
        table_ = std::move(built.table);
        points_json_ = std::move(built.points);
        for (std::size_t index = 0; index < table_->points.size(); ++index)
            index_of_[&table_->points[index]->entry] = index;
        Napi::Array rejected = Napi::Array::New(env, built.rejected.size());
        for (std::size_t k = 0; k < built.rejected.size(); ++k) {
            const built_table::refusal &r = built.rejected[k];
            Napi::Object refusal = Napi::Object::New(env);
            refusal.Set("object", Napi::Number::New(env, static_cast<double>(r.object)));
            refusal.Set("name", Napi::String::New(env, r.name));
            refusal.Set("message", Napi::String::New(env, r.message));
            rejected.Set(static_cast<std::uint32_t>(k), refusal);
        }
        state_.resize(table_->points.size());
        rejected_ = Napi::Persistent(rejected);
    }

    void check_open(Napi::Env env) const
    {
        if (!table_)
            throw Napi::Error::New(env, "the table is closed");
    }

    std::size_t index_arg(const Napi::CallbackInfo &info, std::size_t k = 0) const
    {
        check_open(info.Env());
        const std::int64_t i = integer_arg(info, k, "index");
        if (i < 0 || static_cast<std::uint64_t>(i) >= table_->points.size())
            throw Napi::RangeError::New(info.Env(), "no point " + std::to_string(i) + " (the table has " +
                                                        std::to_string(table_->points.size()) +
                                                        ")");
        return static_cast<std::size_t>(i);
    }

    int cell_arg(const Napi::CallbackInfo &info, std::size_t k) const
    {
        const std::int64_t cell = integer_arg(info, k, "cell");
        if (cell != 0 && cell != 1)
            throw Napi::RangeError::New(info.Env(), "cell must be 0 or 1");
        return static_cast<int>(cell);
    }

    // One refresh and the upload rule, decided here and only here: a
    // point reports at its first successful refresh, then periodic points
    // at every successful refresh, deadZone points when cell 1 (the
    // uploaded value) changed, onChange points when cell 0 changed.
    // One refresh through services/common's refresh_point() (texts that
    // grow, the backoff of a point the store cannot give) and the upload
    // rule. `now_ms` -1 with `force`: read the store whatever the backoff.
    // @return 0 refreshed, -1 the store failed, 1 not read (backing off)
    int refresh_point(std::size_t i, bool &report, std::int64_t now_ms = -1, bool force = true)
    {
        svc::table_point &point = *table_->points[i];
        mapping_table_entry &e = point.entry;
        point_state &s = state_[i];
        const int upload = e.measureUploadType;
        const bool watched = s.refreshed && (upload == NORTH_UPLOAD_DEAD_ZONE || upload == NORTH_UPLOAD_ON_CHANGE);
        const int cell = upload == NORTH_UPLOAD_DEAD_ZONE ? 1 : 0;
        svc::point_value before;
        if (watched)
            before = svc::read_point(e, cell);
        report = false;
        const int rc = svc::refresh_point(point, now_ms, force);
        if (rc == 1)
            return 1;
        s.last_ok = rc == 0;
        if (!s.last_ok)
            return -1;
        report = !s.refreshed || !watched || cell_differs(e, cell, before);
        s.refreshed = true;
        return 0;
    }

    Napi::Value refresh(const Napi::CallbackInfo &info)
    {
        const std::size_t i = index_arg(info);
        bool report = false;
        const bool ok = refresh_point(i, report) == 0;
        Napi::Object out = Napi::Object::New(info.Env());
        out.Set("ok", Napi::Boolean::New(info.Env(), ok));
        out.Set("report", Napi::Boolean::New(info.Env(), report));
        return out;
    }

    // { reported: [indices], failed: count }
    // refreshAll(backoff[, begin, end]): the points begin <= index < end
    // (all of them by default), so that a service can refresh a large
    // table in slices between which its event loop runs. `failed` counts
    // the points of the range whose last refresh failed, those waiting
    // out their backoff included.
    Napi::Value refresh_all(const Napi::CallbackInfo &info)
    {
        check_open(info.Env());
        Napi::Env env = info.Env();
        const bool backoff = info.Length() < 1 || info[0].ToBoolean().Value();
        const std::int64_t size = static_cast<std::int64_t>(table_->points.size());
        std::int64_t begin = 0, end = size;
        if (info.Length() >= 3) {
            begin = integer_arg(info, 1, "begin");
            end = integer_arg(info, 2, "end");
            if (begin < 0 || begin > end || end > size)
                throw Napi::RangeError::New(env, "no range " + std::to_string(begin) + " to " +
                                                     std::to_string(end) + " (the table has " +
                                                     std::to_string(size) + ")");
        }
        const std::int64_t now = backoff ? svc::monotonic_ms() : -1;
        Napi::Array reported = Napi::Array::New(env);
        std::uint32_t failed = 0, n = 0;
        for (std::size_t i = static_cast<std::size_t>(begin); i < static_cast<std::size_t>(end); ++i) {
            bool report = false;
            if (refresh_point(i, report, now, !backoff) != 0)
                ++failed;
            else if (report)
                reported.Set(n++, Napi::Number::New(env, static_cast<double>(i)));
        }
        Napi::Object out = Napi::Object::New(env);
        out.Set("reported", reported);
        out.Set("failed", Napi::Number::New(env, failed));
        return out;
    }

    Napi::Value value(const Napi::CallbackInfo &info)
    {
        const std::size_t i = index_arg(info);
        const int cell = cell_arg(info, 1);
        if (!state_[i].refreshed)
            return info.Env().Undefined();
        // A BCD whose published number is no BCD value: its cell holds the
        // number wrapped into 16 or 32 bits, which no one should be shown.
        if (svc::bcd_out_of_range(*table_->points[i], cell))
            return info.Env().Null();
        return cell_value(info.Env(), table_->points[i]->entry, cell);
    }

    Napi::Value refreshed(const Napi::CallbackInfo &info)
    {
        return Napi::Boolean::New(info.Env(), state_[index_arg(info)].refreshed);
    }

    Napi::Value last_refresh_ok(const Napi::CallbackInfo &info)
    {
        return Napi::Boolean::New(info.Env(), state_[index_arg(info)].last_ok);
    }

    // changed(i, cell, candidate): the library's change check. A candidate
    // that the point's type cannot hold differs from any cell.
    Napi::Value changed(const Napi::CallbackInfo &info)
    {
        const std::size_t i = index_arg(info);
        const int cell = cell_arg(info, 1);
        const mapping_table_entry &e = table_->points[i]->entry;
        const svc::data_type *type = svc::data_type_of(e.northDataType);
        if (type == nullptr || info.Length() < 3)
            throw_type(info.Env(), "no candidate of this point's type");
        svc::point_value candidate;
        const conversion c = to_point_value(*type, info[2], candidate);
        if (c == conversion::wrong_type)
            throw_type(info.Env(), std::string("a ") + type->name + " point takes " +
                                       expected_js(*type));
        if (c == conversion::out_of_range && type->kind != svc::type_kind::text)
            return Napi::Boolean::New(info.Env(), true);
        if (type->kind == svc::type_kind::text && e.value[cell].text == nullptr)
            return Napi::Boolean::New(info.Env(), false); // no text yet: nothing to compare
        return Napi::Boolean::New(info.Env(), cell_differs(e, cell, candidate));
    }

    Napi::Value find(const Napi::CallbackInfo &info)
    {
        check_open(info.Env());
        const std::string ctrl = string_arg(info, 0, "ctrlName");
        const std::string measure = string_arg(info, 1, "measureName");
        const mapping_table_entry *e =
            find_mapping_table_by_name(&table_->head, ctrl.c_str(), measure.c_str());
        return Napi::Number::New(info.Env(),
                                 e == nullptr ? -1.0 : static_cast<double>(index_of_.at(e)));
    }

    static const char *expected_js(const svc::data_type &type)
    {
        switch (type.kind) {
        case svc::type_kind::text: return "a string";
        case svc::type_kind::real: return "a number";
        case svc::type_kind::bit: return "a boolean, 0 or 1";
        default: return "an integer number or a bigint";
        }
    }

    // write([{index, value}, ...]): every value checked first, then all
    // written through the services' write hook or none (the ones written
    // before a failed one are put back, last first), then refreshed;
    // returns the indices whose refresh reported.
    Napi::Value write(const Napi::CallbackInfo &info)
    {
        Napi::Env env = info.Env();
        check_open(env);
        if (info.Length() < 1 || !info[0].IsArray())
            throw_type(env, "write() takes an array of { index, value }");
        const Napi::Array items = info[0].As<Napi::Array>();
        struct pending {
            std::size_t index;
            std::string text;
        };
        std::vector<pending> writes;
        for (std::uint32_t k = 0; k < items.Length(); ++k) {
            const Napi::Value item = items.Get(k);
            if (!item.IsObject())
                throw_type(env, "write() takes an array of { index, value }");
            const Napi::Object o = item.As<Napi::Object>();
            const Napi::Value index = o.Get("index");
            if (!index.IsNumber())
                throw_type(env, "write(): item " + std::to_string(k) + " has no index");
            const double d = index.As<Napi::Number>().DoubleValue();
            if (std::trunc(d) != d || d < 0 || d >= static_cast<double>(table_->points.size()))
                throw Napi::RangeError::New(env, "write(): no point " + index.ToString().Utf8Value());
            const std::size_t i = static_cast<std::size_t>(d);
            const mapping_table_entry &e = table_->points[i]->entry;
            const std::string name = std::string(e.ctrlName) + "." + e.measureName;
            if (!svc::point_writable(e))
                throw_coded(env, not_writable.code, name + " is not writable");
            const svc::data_type *type = svc::data_type_of(e.northDataType);
            if (type == nullptr)
                throw_coded(env, wrong_type.code, name + " has no data type that can be written");
            svc::point_value value;
            const conversion c = to_point_value(*type, o.Get("value"), value);
            if (c == conversion::wrong_type)
                throw_coded(env, wrong_type.code, name + ": a " + type->name + " point takes " +
                                              expected_js(*type));
            std::string text;
            if (c == conversion::out_of_range || svc::value_text(*type, value, text) != 0)
                throw_coded(env, out_of_range.code, name + ": the value is out of the range of " +
                                               type->name);
            writes.push_back({i, std::move(text)});
        }
        std::vector<svc::point_write> all;
        all.reserve(writes.size());
        for (const pending &w : writes)
            all.push_back({&table_->points[w.index]->entry, w.text.c_str()});
        std::size_t failed = 0;
        if (svc::write_all(all, {}, &failed) != 0) {
            const mapping_table_entry &e = *all[failed].entry;
            throw_coded(env, store_failed.code, "cannot write " + std::string(e.ctrlName) + "." +
                                           e.measureName + ": the store failed (nothing written)");
        }
        // The refresh after the write is an upload like any other: the
        // caller learns which points reported, or a changed value would
        // never be reported (the next refresh sees no change).
        Napi::Array reported = Napi::Array::New(env);
        std::uint32_t n = 0;
        for (const pending &w : writes) {
            bool report = false;
            if (refresh_point(w.index, report) == 0 && report)
                reported.Set(n++, Napi::Number::New(env, static_cast<double>(w.index)));
        }
        return reported;
    }

    Napi::Value close(const Napi::CallbackInfo &info)
    {
        check_open(info.Env());
        table_.reset(); // each point frees its text buffers
        index_of_.clear();
        state_.clear();
        return info.Env().Undefined();
    }

    // carryFrom(old): a reload's swap. The points that stay from `old` take
    // its cells and refresh state (services/common's carry_over()) and
    // what the upload rule knows of them, so that the next refresh
    // reports only what it would have reported without the reload.
    // `old` stays open, holding what this table's points held; it is
    // served no more. Returns how many points were carried.
    Napi::Value carry_from(const Napi::CallbackInfo &info)
    {
        Napi::Env env = info.Env();
        check_open(env);
        const Napi::FunctionReference *cls = env.GetInstanceData<Napi::FunctionReference>();
        if (info.Length() < 1 || !info[0].IsObject() ||
            !info[0].As<Napi::Object>().InstanceOf(cls->Value()))
            throw_type(env, "carryFrom() takes a table");
        Table *old = Napi::ObjectWrap<Table>::Unwrap(info[0].As<Napi::Object>());
        if (old == this)
            throw_type(env, "carryFrom(): a table cannot carry from itself");
        old->check_open(env);
        const std::vector<svc::carried_point> carried = svc::carry_over(*table_, *old->table_);
        for (const svc::carried_point &pair : carried)
            std::swap(state_[pair.fresh], old->state_[pair.old]);
        return Napi::Number::New(env, static_cast<double>(carried.size()));
    }

    // { kind, points (JSON array texts, in order), rejected } once, for the JS face.
    Napi::Value info(const Napi::CallbackInfo &info)
    {
        Napi::Object o = Napi::Object::New(info.Env());
        o.Set("kind", Napi::Number::New(info.Env(), kind_));
        Napi::Array texts = Napi::Array::New(info.Env(), points_json_.size());
        for (std::size_t k = 0; k < points_json_.size(); ++k)
            texts.Set(static_cast<std::uint32_t>(k), Napi::String::New(info.Env(), points_json_[k]));
        o.Set("points", texts);
        o.Set("rejected", rejected_.Value());
        std::vector<std::string>().swap(points_json_);
        return o;
    }

};

// openAsync(kind, path, text) -> Promise of a NativeTable: the file read
// and parsed on a worker thread, so that a reload at 10k points keeps no
// answer waiting; only the points' JS descriptions are made on the loop.
class table_build : public Napi::AsyncWorker
{
  public:
    table_build(Napi::Env env, north_protocol_kind kind, std::string path, std::string text)
        : Napi::AsyncWorker(env), deferred_(Napi::Promise::Deferred::New(env)),
          path_(std::move(path)), text_(std::move(text))
    {
        built_.kind = kind;
    }

    Napi::Promise promise() { return deferred_.Promise(); }

    void Execute() override { build_table(built_, path_, text_); }

    void OnOK() override
    {
        Napi::Env env = Env();
        if (built_.table == nullptr) {
            deferred_.Reject(Napi::Error::New(env, built_.error).Value());
            return;
        }
        try {
            Napi::Object table = env.GetInstanceData<Napi::FunctionReference>()->New(
                {Napi::External<built_table>::New(env, &built_)});
            deferred_.Resolve(table);
        } catch (const Napi::Error &error) {
            deferred_.Reject(error.Value());
        }
    }

  private:
    Napi::Promise::Deferred deferred_;
    std::string path_, text_;
    built_table built_; // what a table not taken over still holds goes with the worker
};

Napi::Value open_async(const Napi::CallbackInfo &info)
{
    const north_protocol_kind kind = kind_arg(info);
    std::string path, text;
    source_args(info, path, text);
    auto *worker = new table_build(info.Env(), kind, std::move(path), std::move(text));
    Napi::Promise promise = worker->promise();
    worker->Queue(); // the worker deletes itself when done
    return promise;
}

/* ---------------------------------------------------------------------- */
/* status file                                                            */
/* ---------------------------------------------------------------------- */

void check_result(Napi::Env env, int rc, const char *call, const std::string &path)
{
    if (rc != 0)
        throw Napi::Error::New(env, std::string(call) + "(" + path + ") failed (see the log)");
}

Napi::Value status_create(const Napi::CallbackInfo &info)
{
    north_basic_status_create_file(string_arg(info, 0, "path").c_str());
    return info.Env().Undefined();
}

Napi::Value status_remove(const Napi::CallbackInfo &info)
{
    north_basic_status_delte_file(string_arg(info, 0, "path").c_str());
    return info.Env().Undefined();
}

Napi::Value status_set_service(const Napi::CallbackInfo &info)
{
    const std::string path = string_arg(info, 0, "path");
    const int status = static_cast<int>(integer_arg(info, 1, "status"));
    check_result(info.Env(), north_basic_status_set_service(path.c_str(), status),
                 "north_basic_status_set_service", path);
    return info.Env().Undefined();
}

Napi::Value status_add_link(const Napi::CallbackInfo &info)
{
    const std::string path = string_arg(info, 0, "path");
    const std::string ip = string_arg(info, 1, "ip");
    const int port = static_cast<int>(integer_arg(info, 2, "port"));
    const long id = static_cast<long>(integer_arg(info, 3, "id"));
    const int status = static_cast<int>(integer_arg(info, 4, "status"));
    check_result(info.Env(), north_basic_status_add_link(path.c_str(), ip.c_str(), port, id, status),
                 "north_basic_status_add_link", path);
    return info.Env().Undefined();
}

Napi::Value status_set_link(const Napi::CallbackInfo &info)
{
    const std::string path = string_arg(info, 0, "path");
    const std::string ip = string_arg(info, 1, "ip");
    const int port = static_cast<int>(integer_arg(info, 2, "port"));
    const int status = static_cast<int>(integer_arg(info, 3, "status"));
    check_result(info.Env(), north_basic_status_set_link(path.c_str(), ip.c_str(), port, status),
                 "north_basic_status_set_link", path);
    return info.Env().Undefined();
}

// delLink(path, ip, port, id): ip null removes the link of `id`.
Napi::Value status_del_link(const Napi::CallbackInfo &info)
{
    const std::string path = string_arg(info, 0, "path");
    const bool by_id = info.Length() > 1 && (info[1].IsNull() || info[1].IsUndefined());
    const std::string ip = by_id ? std::string() : string_arg(info, 1, "ip");
    const int port = static_cast<int>(integer_arg(info, 2, "port"));
    const long id = info.Length() > 3 ? static_cast<long>(integer_arg(info, 3, "id")) : 0;
    check_result(info.Env(),
                 north_basic_status_del_link(path.c_str(), by_id ? nullptr : ip.c_str(), port, id),
                 "north_basic_status_del_link", path);
    return info.Env().Undefined();
}

// StatusWriter(path): services/common's status writer, the one the C++
// services keep their status file with, for a Node.js service. Its thread
// edits the file; the calls here only change the state the file is to
// show, so none waits on the disk. flush() and remove() wait for that
// thread on a worker of the pool, never on the event loop.
class StatusWriter : public Napi::ObjectWrap<StatusWriter>
{
  public:
    static Napi::Function define(Napi::Env env)
    {
        return DefineClass(env, "StatusWriter",
                           {InstanceMethod<&StatusWriter::add_link>("addLink"),
                            InstanceMethod<&StatusWriter::set_link>("setLink"),
                            InstanceMethod<&StatusWriter::del_link>("delLink"),
                            InstanceMethod<&StatusWriter::set_service>("setService"),
                            InstanceMethod<&StatusWriter::flush>("flush"),
                            InstanceMethod<&StatusWriter::remove>("remove"),
                            InstanceMethod<&StatusWriter::close>("close"),
                            InstanceAccessor<&StatusWriter::path>("path")});
    }

    explicit StatusWriter(const Napi::CallbackInfo &info) : Napi::ObjectWrap<StatusWriter>(info)
    {
        path_ = string_arg(info, 0, "path");
        writer_ = std::make_shared<svc::status_writer>(path_); // the file is there now
        // A loop or a worker thread that ends without remove() has its
        // pending changes written and the thread joined here; the collector
        // may never get to it. process.exit() runs no such hook: index.js
        // calls close() on 'exit'.
        env_ = info.Env();
        napi_add_env_cleanup_hook(env_, env_ending, this);
    }

    ~StatusWriter() override
    {
        if (writer_ != nullptr)
            napi_remove_env_cleanup_hook(env_, env_ending, this);
    }

  private:
    // Waits for the writer's thread off the loop (flush, or remove and its
    // join), then resolves. The worker holds the writer, so a StatusWriter
    // collected meanwhile leaves it to the worker to end.
    class wait : public Napi::AsyncWorker
    {
      public:
        wait(Napi::Env env, std::shared_ptr<svc::status_writer> writer, bool remove)
            : Napi::AsyncWorker(env), deferred_(Napi::Promise::Deferred::New(env)),
              writer_(std::move(writer)), remove_(remove)
        {
        }
        Napi::Promise promise() { return deferred_.Promise(); }
        void Execute() override
        {
            if (remove_)
                writer_->remove();
            else
                writer_->flush();
        }
        void OnOK() override { deferred_.Resolve(Env().Undefined()); }

      private:
        Napi::Promise::Deferred deferred_;
        std::shared_ptr<svc::status_writer> writer_;
        bool remove_;
    };

    static void env_ending(void *self)
    {
        auto *writer = static_cast<StatusWriter *>(self);
        writer->writer_->close(); // a flush() waiting on the pool returns too
        writer->writer_.reset();
    }

    // The writer for a change; null once removed or its environment ends,
    // when changes are dropped.
    svc::status_writer *changing() { return removed_ ? nullptr : writer_.get(); }

    static int int_arg(const Napi::CallbackInfo &info, std::size_t k, const char *what)
    {
        const std::int64_t v = integer_arg(info, k, what);
        if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max())
            throw Napi::RangeError::New(info.Env(), std::string(what) + " is out of range");
        return static_cast<int>(v);
    }

    // addLink(ip, port, id, status)
    Napi::Value add_link(const Napi::CallbackInfo &info)
    {
        const std::string ip = string_arg(info, 0, "ip");
        const int port = int_arg(info, 1, "port");
        const long id = static_cast<long>(integer_arg(info, 2, "id"));
        const int status = int_arg(info, 3, "status");
        if (svc::status_writer *w = changing())
            w->add_link(ip, port, id, status);
        return info.Env().Undefined();
    }

    // setLink(ip, port, status): the first link of the address.
    Napi::Value set_link(const Napi::CallbackInfo &info)
    {
        const std::string ip = string_arg(info, 0, "ip");
        const int port = int_arg(info, 1, "port");
        const int status = int_arg(info, 2, "status");
        if (svc::status_writer *w = changing())
            w->set_link(ip, port, status);
        return info.Env().Undefined();
    }

    // delLink(ip, port[, id]): the first link of the address, as the
    // library's edit deletes it; the id is taken for the callers' sake.
    Napi::Value del_link(const Napi::CallbackInfo &info)
    {
        const std::string ip = string_arg(info, 0, "ip");
        const int port = int_arg(info, 1, "port");
        const long id = info.Length() > 2 && !info[2].IsUndefined()
                            ? static_cast<long>(integer_arg(info, 2, "id"))
                            : 0;
        if (svc::status_writer *w = changing())
            w->del_link(ip, port, id);
        return info.Env().Undefined();
    }

    Napi::Value set_service(const Napi::CallbackInfo &info)
    {
        const int status = int_arg(info, 0, "status");
        if (svc::status_writer *w = changing())
            w->set_service(status);
        return info.Env().Undefined();
    }

    Napi::Value queue_wait(Napi::Env env, bool remove)
    {
        if (writer_ == nullptr) { // the environment is ending
            Napi::Promise::Deferred done = Napi::Promise::Deferred::New(env);
            done.Resolve(env.Undefined());
            return done.Promise();
        }
        auto *worker = new wait(env, writer_, remove);
        Napi::Promise promise = worker->promise();
        worker->Queue(); // the worker deletes itself when done
        return promise;
    }

    // flush() -> Promise, resolved once the file shows every change made
    // before the call.
    Napi::Value flush(const Napi::CallbackInfo &info) { return queue_wait(info.Env(), false); }

    // remove() -> Promise: what is pending written, the file deleted;
    // changes made after the call are dropped.
    Napi::Value remove(const Napi::CallbackInfo &info)
    {
        const bool again = removed_;
        removed_ = true;
        return queue_wait(info.Env(), !again);
    }

    // close(): what is pending written and the thread ended, on the loop
    // (for an 'exit' listener); the file stays, later changes are dropped.
    Napi::Value close(const Napi::CallbackInfo &info)
    {
        removed_ = true;
        if (writer_ != nullptr)
            writer_->close();
        return info.Env().Undefined();
    }

    Napi::Value path(const Napi::CallbackInfo &info)
    {
        return Napi::String::New(info.Env(), path_);
    }

    std::string path_;
    std::shared_ptr<svc::status_writer> writer_;
    napi_env env_ = nullptr;
    bool removed_ = false;
};

/* ---------------------------------------------------------------------- */
/* store                                                                  */
/* ---------------------------------------------------------------------- */

#ifdef NORTH_PLATFORM_HOST
void check_store(Napi::Env env, int rc, const std::string &what)
{
    if (rc != 0)
        throw Napi::Error::New(env, what + ": " + north_store_strerror(rc));
}

Napi::Value store_open(const Napi::CallbackInfo &info)
{
    const std::string dir = string_arg(info, 0, "dir");
    check_store(info.Env(), north_store_open(dir.c_str()), "cannot open the store " + dir);
    return info.Env().Undefined();
}

// put(key, text0[, text1[, flag[, word]]]): publishes a point as the
// acquisition side does (text1 defaults to text0).
Napi::Value store_put(const Napi::CallbackInfo &info)
{
    const std::string key = string_arg(info, 0, "key");
    const std::string text0 = string_arg(info, 1, "text0");
    const std::string text1 =
        info.Length() > 2 && info[2].IsString() ? info[2].As<Napi::String>().Utf8Value() : text0;
    const auto flag = info.Length() > 3 ? integer_arg(info, 3, "flag") : 0;
    const auto word = info.Length() > 4 ? integer_arg(info, 4, "word") : 0;
    if (flag < 0 || flag > 255 || word < 0 || word > 0xFFFFFFFFLL)
        throw Napi::RangeError::New(info.Env(), "flag is 0 to 255, word 0 to 2^32 - 1");
    check_store(info.Env(),
                north_store_put(key.c_str(), static_cast<std::uint8_t>(flag),
                                static_cast<std::uint32_t>(word), text0.c_str(), text1.c_str()),
                "cannot publish " + key);
    return info.Env().Undefined();
}

// remove(key): true when a record went, false when there was none.
Napi::Value store_remove(const Napi::CallbackInfo &info)
{
    const std::string key = string_arg(info, 0, "key");
    const int rc = north_store_delete(key.c_str());
    if (rc == MDB_NOTFOUND)
        return Napi::Boolean::New(info.Env(), false);
    check_store(info.Env(), rc, "cannot remove " + key);
    return Napi::Boolean::New(info.Env(), true);
}
#endif

// check([dir]): the look of the services' start at the store they read
// (dir, or the platform's location): null when it can be read, else
// { where, reason, absent }, absent for a store not made yet.
Napi::Value store_check(const Napi::CallbackInfo &info)
{
    const std::string dir = info.Length() > 0 && info[0].IsString()
                                ? info[0].As<Napi::String>().Utf8Value()
                                : std::string();
    const svc::store_look look = svc::look_at_store(dir.c_str());
    if (look.found == svc::store_look::state::readable)
        return info.Env().Null();
    Napi::Object o = Napi::Object::New(info.Env());
    o.Set("where", look.where);
    o.Set("reason", look.reason);
    o.Set("absent", look.found == svc::store_look::state::absent);
    return o;
}

// defaultStatusPath(service): the build's status directory and "<service>.json".
Napi::Value default_status_path(const Napi::CallbackInfo &info)
{
    return Napi::String::New(info.Env(),
                             svc::default_status_path(string_arg(info, 0, "service").c_str()));
}

// optionRows(service): the options every service takes, as services/common
// has them (the default status file of `service`), for the Node services'
// command line: { name, value, kind, min, max, choices, default, help }.
Napi::Value option_rows(const Napi::CallbackInfo &info)
{
    const Napi::Env env = info.Env();
    static const char *const kinds[] = {"text", "number", "choice", "flag"};
    svc::common_options options;
    const svc::option_table rows =
        svc::common_option_rows(options, string_arg(info, 0, "service").c_str());
    Napi::Array out = Napi::Array::New(env, rows.size());
    for (std::size_t k = 0; k < rows.size(); ++k) {
        const svc::option_row &row = rows[k];
        Napi::Object o = Napi::Object::New(env);
        o.Set("name", row.name);
        o.Set("value", row.value != nullptr ? Napi::Value(Napi::String::New(env, row.value))
                                            : env.Null());
        o.Set("kind", kinds[static_cast<int>(row.kind)]);
        o.Set("min", Napi::Number::New(env, static_cast<double>(row.min)));
        o.Set("max", Napi::Number::New(env, static_cast<double>(row.max)));
        Napi::Array choices = Napi::Array::New(env, row.choices.size());
        for (std::size_t j = 0; j < row.choices.size(); ++j)
            choices.Set(static_cast<std::uint32_t>(j), row.choices[j]);
        o.Set("choices", choices);
        o.Set("default", row.fallback);
        o.Set("help", svc::option_help(row));
        out.Set(static_cast<std::uint32_t>(k), o);
    }
    return out;
}

/* ---------------------------------------------------------------------- */
/* module                                                                 */
/* ---------------------------------------------------------------------- */

Napi::Object init(Napi::Env env, Napi::Object exports)
{
    exports.Set("Table", Table::define(env));
    exports.Set("openAsync", Napi::Function::New(env, open_async));
    exports.Set("setLogSource", Napi::Function::New(env, set_log_source));

    static const struct {
        const char *name;
        int code;
    } kinds[] = {
        {"modbus_slave", NORTH_PROTO_MODBUS_SLAVE}, {"iec_server", NORTH_PROTO_IEC_SERVER},
        {"opcua_server", NORTH_PROTO_OPCUA_SERVER}, {"sl651", NORTH_PROTO_SL651},
        {"hj212_client", NORTH_PROTO_HJ212_CLIENT}, {"bacnet_server", NORTH_PROTO_BACNET_SERVER},
        {"dnp3", NORTH_PROTO_DNP3},                 {"none", NORTH_PROTO_NONE},
        {"iec61850_server", NORTH_PROTO_IEC61850_SERVER}, {"snmp_agent", NORTH_PROTO_SNMP_AGENT},
    };
    Napi::Object kind_codes = Napi::Object::New(env);
    for (const auto &k : kinds)
        kind_codes.Set(k.name, Napi::Number::New(env, k.code));
    exports.Set("kinds", kind_codes);

    Napi::Object types = Napi::Object::New(env);
    for (std::int32_t code = 1; svc::data_type_of(code) != nullptr; ++code)
        types.Set(svc::data_type_of(code)->name, Napi::Number::New(env, code));
    exports.Set("types", types);

    Napi::Object uploads = Napi::Object::New(env);
    uploads.Set("periodic", Napi::Number::New(env, NORTH_UPLOAD_PERIODIC));
    uploads.Set("deadZone", Napi::Number::New(env, NORTH_UPLOAD_DEAD_ZONE));
    uploads.Set("onChange", Napi::Number::New(env, NORTH_UPLOAD_ON_CHANGE));
    exports.Set("uploadTypes", uploads);
    Napi::Object access = Napi::Object::New(env);
    access.Set("ro", Napi::Number::New(env, NORTH_ACCESS_RO));
    access.Set("wo", Napi::Number::New(env, NORTH_ACCESS_WO));
    access.Set("rw", Napi::Number::New(env, NORTH_ACCESS_RW));
    exports.Set("access", access);

    Napi::Object status = Napi::Object::New(env);
    status.Set("create", Napi::Function::New(env, status_create));
    status.Set("remove", Napi::Function::New(env, status_remove));
    status.Set("setService", Napi::Function::New(env, status_set_service));
    status.Set("addLink", Napi::Function::New(env, status_add_link));
    status.Set("setLink", Napi::Function::New(env, status_set_link));
    status.Set("delLink", Napi::Function::New(env, status_del_link));
    exports.Set("status", status);
    exports.Set("StatusWriter", StatusWriter::define(env));

    Napi::Object store = Napi::Object::New(env);
#ifdef NORTH_PLATFORM_HOST
    store.Set("open", Napi::Function::New(env, store_open));
    store.Set("put", Napi::Function::New(env, store_put));
    store.Set("remove", Napi::Function::New(env, store_remove));
#endif
    store.Set("check", Napi::Function::New(env, store_check));
    exports.Set("store", store);

    exports.Set("defaultStatusPath", Napi::Function::New(env, default_status_path));
    exports.Set("log", Napi::Function::New(env, log_line));
    exports.Set("logEnabled", Napi::Function::New(env, log_enabled));
    exports.Set("setLogLevel", Napi::Function::New(env, set_log_level));

    // The facts the C++ services hold, for the Node services to read.
    Napi::Object levels = Napi::Object::New(env);
    for (const auto &[name, level] : svc::log_levels())
        levels.Set(name, Napi::Number::New(env, level));
    exports.Set("logLevels", levels);
    Napi::Object exits = Napi::Object::New(env);
    exits.Set("clean", Napi::Number::New(env, svc::exit_clean));
    exits.Set("runtime", Napi::Number::New(env, svc::exit_runtime));
    exits.Set("usage", Napi::Number::New(env, svc::exit_usage));
    exports.Set("exitCodes", exits);
    Napi::Object errors = Napi::Object::New(env);
    for (const write_error &e : write_errors)
        errors.Set(e.key, e.code);
    exports.Set("writeErrors", errors);
    exports.Set("optionRows", Napi::Function::New(env, option_rows));
    return exports;
}

} // namespace

NODE_API_MODULE(north, init)

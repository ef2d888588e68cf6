// north.node: the library from Node.js. A thin Node-API layer over north.h,
// the platform headers and services/common, used exactly as a C++ service
// uses them: one Table handle per parsed mapping table, the value forms and
// the write hook of services/common, the status-file calls, the store and
// the platform log. index.js is its JS face; index.d.ts documents it.
// This file is the module: the codes and option rows it exports, the
// argument checks every file uses; addon.h names the file of each job.
#include "addon.h"

#include <cmath>
#include <cstdint>
#include <string>

namespace north::node
{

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

namespace
{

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

Napi::Object init(Napi::Env env, Napi::Object exports)
{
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

    // The facts the C++ services hold, for the Node services to read.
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

    export_table(env, exports);
    export_log(env, exports);
    export_status(env, exports);
    export_store(env, exports);
    return exports;
}

} // namespace

} // namespace north::node

using north::node::init;

NODE_API_MODULE(north, init)

// The platform log from JS: a line, the threshold, the source of the
// lines services/common writes, the level names.
#include "addon.h"

#include <string>

namespace north::node
{

namespace
{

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

} // namespace

void export_log(Napi::Env env, Napi::Object exports)
{
    exports.Set("setLogSource", Napi::Function::New(env, set_log_source));
    exports.Set("log", Napi::Function::New(env, log_line));
    exports.Set("logEnabled", Napi::Function::New(env, log_enabled));
    exports.Set("setLogLevel", Napi::Function::New(env, set_log_level));
    Napi::Object levels = Napi::Object::New(env);
    for (const auto &[name, level] : svc::log_levels())
        levels.Set(name, Napi::Number::New(env, level));
    exports.Set("logLevels", levels);
}

} // namespace north::node

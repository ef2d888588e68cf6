// The store from JS: the host store opened, a point published or removed
// as the acquisition side does, and the services' look at it at start.
#include "addon.h"

#ifdef NORTH_PLATFORM_HOST
#include "host/host_store.h"

#include <lmdb.h>
#endif

#include <cstdint>
#include <string>

namespace north::node
{

namespace
{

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

} // namespace

void export_store(Napi::Env env, Napi::Object exports)
{
    Napi::Object store = Napi::Object::New(env);
#ifdef NORTH_PLATFORM_HOST
    store.Set("open", Napi::Function::New(env, store_open));
    store.Set("put", Napi::Function::New(env, store_put));
    store.Set("remove", Napi::Function::New(env, store_remove));
#endif
    store.Set("check", Napi::Function::New(env, store_check));
    exports.Set("store", store);
}

} // namespace north::node

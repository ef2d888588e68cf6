// The status file from JS: the library's six calls, services/common's
// status writer, the default path.
#include "addon.h"

#include <cstdint>
#include <memory>
#include <string>

namespace north::node
{

namespace
{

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

// defaultStatusPath(service): the build's status directory and "<service>.json".
Napi::Value default_status_path(const Napi::CallbackInfo &info)
{
    return Napi::String::New(info.Env(),
                             svc::default_status_path(string_arg(info, 0, "service").c_str()));
}

} // namespace

void export_status(Napi::Env env, Napi::Object exports)
{
    Napi::Object status = Napi::Object::New(env);
    status.Set("create", Napi::Function::New(env, status_create));
    status.Set("remove", Napi::Function::New(env, status_remove));
    status.Set("setService", Napi::Function::New(env, status_set_service));
    status.Set("addLink", Napi::Function::New(env, status_add_link));
    status.Set("setLink", Napi::Function::New(env, status_set_link));
    status.Set("delLink", Napi::Function::New(env, status_del_link));
    exports.Set("status", status);
    exports.Set("StatusWriter", StatusWriter::define(env));
    exports.Set("defaultStatusPath", Napi::Function::New(env, default_status_path));
}

} // namespace north::node

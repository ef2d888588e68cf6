// The Table handle: a mapping table parsed (on the loop, or on a worker
// for openAsync()), its points refreshed, read, compared and written.
#include "addon.h"
#include "json_arena.h"

#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace north::node
{

namespace
{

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

    // One refresh through services/common's refresh_and_report() (texts
    // that grow, the backoff of a point the store cannot give, the upload
    // rule). `now_ms` -1 with `force`: read the store whatever the backoff.
    // @return 0 refreshed, -1 the store failed, 1 not read (backing off)
    int refresh_point(std::size_t i, bool &report, std::int64_t now_ms = -1, bool force = true)
    {
        point_state &s = state_[i];
        const int rc =
            svc::refresh_and_report(*table_->points[i], s.refreshed, report, now_ms, force);
        if (rc != 1)
            s.last_ok = rc == 0;
        return rc;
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

} // namespace

void export_table(Napi::Env env, Napi::Object exports)
{
    exports.Set("Table", Table::define(env));
    exports.Set("openAsync", Napi::Function::New(env, open_async));
}

} // namespace north::node

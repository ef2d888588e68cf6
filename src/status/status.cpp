// The service status file's document: creation, deletion, the service
// status and the link list. Every change is one load-edit-write cycle over
// the whole document under the writers' lock, written through the atomic
// replace (status/replace.h), so that no edit of another thread or process
// is lost between a load and its rewrite.
#define NORTH_LOG_SOURCE "north"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <sys/stat.h>
#include <unistd.h>

#include "north.h"

#include "json_ptr.h"
#include "log.h"
#include "status/directory.h"
#include "status/replace.h"

namespace
{

using north::json_ptr;
using north::status::failure;
using north::status::log_reason;
using north::status::replace_file;
using north::status::replace_result;
using north::status::resolve_target;
using north::status::status_dir;
using north::status::target_file;
using north::status::writer_lock;

struct text_release {
    void operator()(char *text) const { std::free(text); }
};
using text_ptr = std::unique_ptr<char, text_release>;

/* load-edit-write cycle ------------------------------------------------ */

// Removal has a load message of its own.
enum class load_message { status, modbus_status };

struct status_operation {
    const char *func;         // the exported function, named in every log line
    load_message load;        // which load message a failed load logs
    const char *dump_message; // logged when the write fails
};

// The bytes of json_dump_file(doc, path, JSON_PRESERVE_ORDER), written
// through the atomic replace.
bool write_document(const target_file &target, const writer_lock &lock, const json_t *doc,
                    failure &why)
{
    const text_ptr text(json_dumps(doc, JSON_PRESERVE_ORDER));
    if (!text) {
        why = {"dump the document for", ENOMEM};
        return false;
    }
    return replace_file(target, lock, text.get(), std::strlen(text.get()), why) ==
           replace_result::done;
}

// Takes the writers' lock of the file at `path`, loads the file, lets
// `edit` change the document, writes it back and releases both on every
// path. `edit(json_t *)` returns false after logging its own failure;
// nothing is written then. A lock that cannot be had fails the call with
// the operation's write message.
template <typename Edit>
int edit_status_file(const char *path, const status_operation &op, Edit edit)
{
    target_file target;
    const bool resolved = resolve_target(path, target);
    // No path to resolve: the load below reports it, as it always did.
    const writer_lock lock(resolved ? target.dir : nullptr);
    if (!lock.usable()) {
        NORTH_LOG_FUNC(op.func, ZLOG_LEVEL_ERROR, "%s", op.dump_message);
        log_reason(op.func, target.dir, lock.why());
        return -1;
    }

    json_error_t error;
    const json_ptr doc(json_load_file(path, 0, &error));
    if (!doc) {
        if (op.load == load_message::modbus_status)
            NORTH_LOG_FUNC(op.func, ZLOG_LEVEL_ERROR, "Load modbus status error: on line %d: %s",
                           error.line, error.text);
        else
            NORTH_LOG_FUNC(op.func, ZLOG_LEVEL_ERROR, "Load status error: on line %d: %s",
                           error.line, error.text);
        return -1;
    }
    if (!edit(doc.get()))
        return -1;
    failure why;
    if (!write_document(target, lock, doc.get(), why)) {
        NORTH_LOG_FUNC(op.func, ZLOG_LEVEL_ERROR, "%s", op.dump_message);
        log_reason(op.func, target.path, why);
        return -1;
    }
    return 0;
}

/* link list ------------------------------------------------------------ */

constexpr size_t no_link = SIZE_MAX;

// The cycle of the three link operations: `edit(json_t *links)` works on
// the "link_status" member, which must be there.
template <typename Edit>
int edit_link_list(const char *path, const char *func, load_message load, Edit edit)
{
    const status_operation op{func, load, "Dump link_status failed"};
    return edit_status_file(path, op, [&](json_t *doc) {
        json_t *links = json_object_get(doc, "link_status");
        if (links == nullptr) {
            NORTH_LOG_FUNC(func, ZLOG_LEVEL_ERROR, "Get link_status failed");
            return false;
        }
        return edit(links);
    });
}

// The whole address text counts, its length included: two IPv6 peers that
// share a long prefix are different links. The port is compared in its low
// 32 bits, as the int it was stored from.
bool same_address(const json_t *item, const char *ip, int port)
{
    const json_t *item_ip = json_object_get(item, "ip");
    if (!json_is_string(item_ip))
        return false;
    const size_t len = std::strlen(ip);
    return json_string_length(item_ip) == len &&
           std::memcmp(json_string_value(item_ip), ip, len) == 0 &&
           static_cast<std::int32_t>(json_integer_value(json_object_get(item, "port"))) == port;
}

bool same_id(const json_t *item, long id)
{
    return json_integer_value(json_object_get(item, "id")) == static_cast<json_int_t>(id);
}

// Index of the first item that `match` accepts, or no_link. A "link_status"
// that is not an array has no items.
template <typename Match> size_t find_link(const json_t *links, Match match)
{
    for (size_t i = 0; i < json_array_size(links); ++i)
        if (match(json_array_get(links, i)))
            return i;
    return no_link;
}

// Hands `value` to `object`; false when either could not be made.
bool set_member(json_t *object, const char *key, json_t *value)
{
    return json_object_set_new(object, key, value) == 0;
}

} // namespace

/* file and service status ---------------------------------------------- */

extern "C" NORTH_EXPORT void north_basic_status_create_file(const char *path)
{
    // Only the last level: the parent is the gateway's runtime layout, and
    // without it there is no directory this library should invent.
    if (::access(status_dir, F_OK) != 0)
        (void)::mkdir(status_dir, 0777);

    target_file target;
    if (!resolve_target(path, target)) {
        NORTH_ERROR("Open Status file failed");
        return;
    }
    const writer_lock lock(target.dir);
    if (!lock.usable()) {
        NORTH_ERROR("Open Status file failed");
        log_reason(__func__, target.dir, lock.why());
        return;
    }

    char text[96]; // 59 bytes of text and a 64-bit long at most
    const int len = std::snprintf(text, sizeof text,
                                  "{\"service_status\":{\"status\":1,\"runtime\":%ld},"
                                  "\"link_status\":[]}",
                                  get_system_uptime());
    failure why;
    switch (replace_file(target, lock, text, static_cast<size_t>(len), why)) {
    case replace_result::done: return;
    case replace_result::no_temp_file: NORTH_ERROR("Open Status file failed"); break;
    case replace_result::write_failed: NORTH_ERROR("Write Status file failed"); break;
    }
    log_reason(__func__, target.path, why);
}

extern "C" NORTH_EXPORT void north_basic_status_delte_file(const char *path)
{
    // Under the lock when it can be had, so that no edit in flight puts the
    // file back; removed all the same when it cannot.
    target_file target;
    if (!resolve_target(path, target))
        return;
    const writer_lock lock(target.dir);
    if (::access(path, F_OK) == 0)
        (void)std::remove(path);
}

extern "C" NORTH_EXPORT int north_basic_status_set_service(const char *path, int status)
{
    const status_operation op{__func__, load_message::status, "Dump service_status failed"};
    return edit_status_file(path, op, [&](json_t *doc) {
        json_t *service = json_object_get(doc, "service_status");
        if (service == nullptr) {
            NORTH_LOG_FUNC(op.func, ZLOG_LEVEL_ERROR, "Get service_status failed");
            return false;
        }
        if (!set_member(service, "status", json_integer(status))) {
            NORTH_LOG_FUNC(op.func, ZLOG_LEVEL_ERROR, "Set service_status failed");
            return false;
        }
        NORTH_LOG_FUNC(op.func, ZLOG_LEVEL_DEBUG, "Set service_status status:%d", status);
        return true;
    });
}

/* link list ------------------------------------------------------------ */

extern "C" NORTH_EXPORT int north_basic_status_add_link(const char *path, const char *ip, int port,
                                                        long id, int status)
{
    if (ip == nullptr) {
        NORTH_ERROR("Add link args is NULL");
        return -1;
    }
    const char *func = __func__;
    return edit_link_list(path, func, load_message::status, [&](json_t *links) {
        // The item goes in whole or not at all: an item without its "ip"
        // could never be found by address again.
        json_ptr item(json_object());
        const long uptime = get_system_uptime();
        const bool whole = item && set_member(item.get(), "id", json_integer(id)) &&
                           set_member(item.get(), "ip", json_string(ip)) &&
                           set_member(item.get(), "port", json_integer(port)) &&
                           set_member(item.get(), "status", json_integer(status)) &&
                           set_member(item.get(), "linktime", json_integer(uptime));
        if (!whole) {
            NORTH_LOG_FUNC(func, ZLOG_LEVEL_ERROR, "Create link_status item failed");
            return false;
        }
        if (json_array_append_new(links, item.release()) != 0) {
            NORTH_LOG_FUNC(func, ZLOG_LEVEL_ERROR, "Append link_status item failed");
            return false;
        }
        NORTH_LOG_FUNC(func, ZLOG_LEVEL_DEBUG, "Add link_status ip:%s port:%d id:%ld status:%d", ip,
                       port, id, status);
        return true;
    });
}

extern "C" NORTH_EXPORT int north_basic_status_del_link(const char *path, const char *ip, int port,
                                                        long id)
{
    const char *func = __func__;
    return edit_link_list(path, func, load_message::modbus_status, [&](json_t *links) {
        const size_t found =
            ip != nullptr
                ? find_link(links, [&](const json_t *item) { return same_address(item, ip, port); })
                : find_link(links, [&](const json_t *item) { return same_id(item, id); });
        if (found != no_link)
            (void)json_array_remove(links, found);
        NORTH_LOG_FUNC(func, ZLOG_LEVEL_DEBUG, "Del link_status ip:%s port:%d id:%ld",
                       ip != nullptr ? ip : "(null)", port, id);
        return true; // rewritten whether or not a link was found
    });
}

extern "C" NORTH_EXPORT int north_basic_status_set_link(const char *path, const char *ip, int port,
                                                        int status)
{
    if (ip == nullptr) {
        NORTH_ERROR("ARGS is NULL");
        return -1;
    }
    const char *func = __func__;
    return edit_link_list(path, func, load_message::status, [&](json_t *links) {
        const long uptime = get_system_uptime();
        const size_t found =
            find_link(links, [&](const json_t *item) { return same_address(item, ip, port); });
        if (found == no_link) {
            NORTH_LOG_FUNC(func, ZLOG_LEVEL_ERROR, "Set link_status failed:not found ip:%s:%d", ip,
                           port);
            return false;
        }
        json_t *item = json_array_get(links, found);
        (void)set_member(item, "status", json_integer(status));
        (void)set_member(item, "linktime", json_integer(uptime));
        NORTH_LOG_FUNC(func, ZLOG_LEVEL_DEBUG, "Set link_status ip:%s:%d, status:%d", ip, port,
                       status);
        return true;
    });
}

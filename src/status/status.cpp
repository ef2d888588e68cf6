// The service status file: creation, deletion, the service status and the
// link list. Every change is one load-edit-write cycle over the whole
// document, and every write, creation included, replaces the file
// atomically: the gateway's web UI reads the file at any moment and must
// always find one complete document, and a failed write must leave the
// previous one whole.
#define NORTH_LOG_SOURCE "north"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <north.h>

#include "../log.h"

#ifndef NORTH_STATUS_DIR
#error "NORTH_STATUS_DIR must name the status directory"
#endif

namespace
{

struct json_release {
    void operator()(json_t *value) const { json_decref(value); }
};
using json_ptr = std::unique_ptr<json_t, json_release>;

struct text_release {
    void operator()(char *text) const { std::free(text); }
};
using text_ptr = std::unique_ptr<char, text_release>;

/* atomic replace ------------------------------------------------------- */

enum class replace_result {
    done,
    no_temp_file, // nothing was created: the directory is missing or not writable
    write_failed, // the temporary file was made but could not be completed
};

// A taken name is a stale temporary file of an earlier process that had
// our pid, or something planted there; it is never opened, so a few more
// names are enough.
constexpr unsigned temp_name_attempts = 16;

// The temporary file of one replace. It is removed unless it was renamed
// over the target, so no failure leaves a partial copy behind.
class temp_file
{
  public:
    temp_file(int fd, const char *name) : fd_(fd), name_(name) {}
    ~temp_file()
    {
        if (fd_ >= 0)
            ::close(fd_);
        if (!renamed_)
            ::unlink(name_);
    }
    temp_file(const temp_file &) = delete;
    temp_file &operator=(const temp_file &) = delete;

    bool write_all(const char *data, size_t size)
    {
        while (size > 0) {
            const ssize_t written = ::write(fd_, data, size);
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0)
                return false;
            data += written;
            size -= static_cast<size_t>(written);
        }
        return true;
    }

    // close() is checked too: some filesystems report write-back errors
    // only there.
    bool sync_and_close()
    {
        const bool synced = ::fsync(fd_) == 0;
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0 && synced;
    }

    bool rename_to(const char *target)
    {
        renamed_ = ::rename(name_, target) == 0;
        return renamed_;
    }

    int fd() const { return fd_; }

  private:
    int fd_;
    const char *name_;
    bool renamed_ = false;
};

// The rename is only durable once the directory entry is on disk. Its
// result is not examined: by now the new content is in place and visible,
// and a failure report would make the caller believe the old one stands.
void sync_directory_of(const char *file)
{
    char dir[PATH_MAX];
    const char *slash = std::strrchr(file, '/');
    if (slash == nullptr) {
        std::strcpy(dir, ".");
    } else {
        const size_t len = slash == file ? 1 : static_cast<size_t>(slash - file);
        std::memcpy(dir, file, len);
        dir[len] = '\0';
    }
    const int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        (void)::fsync(fd);
        ::close(fd);
    }
}

// Replaces the file at `path` with `size` bytes of `data`: a temporary file
// in the same directory (so that rename stays on one filesystem), written,
// flushed to disk and renamed over the target, which readers see either
// whole before or whole after.
replace_result replace_file(const char *path, const char *data, size_t size)
{
    if (path == nullptr)
        return replace_result::no_temp_file;

    // The temporary file gets the old file's permission bits, or those of a
    // file created with fopen (0666 less the umask, applied by open): a web
    // UI running as another user must keep its read access.
    struct stat old_file;
    bool replacing = ::lstat(path, &old_file) == 0;

    // Replace the file that `path` leads to: a status file reached through a
    // symbolic link keeps its link, as it did when it was rewritten in place.
    // Only a link in the last component matters (the temporary file sits
    // beside `path` either way), so the path is resolved only then: every
    // edit pays for this, and each resolved component is a system call.
    char target[PATH_MAX];
    const char *replaced = path;
    if (replacing && S_ISLNK(old_file.st_mode)) {
        if (::realpath(path, target) == nullptr) {
            const size_t len = std::strlen(path);
            if (len >= sizeof target)
                return replace_result::no_temp_file;
            std::memcpy(target, path, len + 1);
        }
        replaced = target;
        replacing = ::stat(replaced, &old_file) == 0;
    }

    // O_EXCL: a symbolic link planted at the temporary name is never
    // followed, and nothing that already exists is written to.
    char temp_name[PATH_MAX + 48];
    int fd = -1;
    for (unsigned attempt = 0; attempt < temp_name_attempts && fd < 0; ++attempt) {
        const int len = std::snprintf(temp_name, sizeof temp_name, "%s.tmp.%ld.%u", replaced,
                                      static_cast<long>(::getpid()), attempt);
        if (len < 0 || static_cast<size_t>(len) >= sizeof temp_name)
            return replace_result::no_temp_file;
        fd = ::open(temp_name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST)
            return replace_result::no_temp_file;
    }
    if (fd < 0)
        return replace_result::no_temp_file;

    temp_file temp(fd, temp_name);
    if (replacing && ::fchmod(temp.fd(), old_file.st_mode & 07777) != 0)
        return replace_result::write_failed;
    if (!temp.write_all(data, size) || !temp.sync_and_close() || !temp.rename_to(replaced))
        return replace_result::write_failed;
    sync_directory_of(replaced);
    return replace_result::done;
}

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
bool write_document(const char *path, const json_t *doc)
{
    const text_ptr text(json_dumps(doc, JSON_PRESERVE_ORDER));
    return text && replace_file(path, text.get(), std::strlen(text.get())) == replace_result::done;
}

// Loads the file at `path`, lets `edit` change the document, writes it back
// and releases it on every path. `edit(json_t *)` returns false after
// logging its own failure; nothing is written then.
template <typename Edit>
int edit_status_file(const char *path, const status_operation &op, Edit edit)
{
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
    if (!write_document(path, doc.get())) {
        NORTH_LOG_FUNC(op.func, ZLOG_LEVEL_ERROR, "%s", op.dump_message);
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
    if (::access(NORTH_STATUS_DIR, F_OK) != 0)
        (void)::mkdir(NORTH_STATUS_DIR, 0777);

    char text[96]; // 59 bytes of text and a 64-bit long at most
    const int len = std::snprintf(text, sizeof text,
                                  "{\"service_status\":{\"status\":1,\"runtime\":%ld},"
                                  "\"link_status\":[]}",
                                  get_system_uptime());
    switch (replace_file(path, text, static_cast<size_t>(len))) {
    case replace_result::done: break;
    case replace_result::no_temp_file: NORTH_ERROR("Open Status file failed"); break;
    case replace_result::write_failed: NORTH_ERROR("Write Status file failed"); break;
    }
}

extern "C" NORTH_EXPORT void north_basic_status_delte_file(const char *path)
{
    if (path != nullptr && ::access(path, F_OK) == 0)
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

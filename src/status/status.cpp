// The service status file: creation, deletion, the service status and the
// link list. Every change is one load-edit-write cycle over the whole
// document, and every write, creation included, replaces the file
// atomically: the gateway's web UI reads the file at any moment and must
// always find one complete document, and a failed write must leave the
// previous one whole. Writers take turns under a lock, so that no edit of
// another thread or process is lost between a load and its rewrite.
#define NORTH_LOG_SOURCE "north"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "north.h"

#include "json_ptr.h"
#include "log.h"

#ifndef NORTH_STATUS_DIR
#error "NORTH_STATUS_DIR must name the status directory"
#endif

// How long a writer waits for the writers' lock of a status file before
// its call fails. The tests' build makes it short.
#ifndef NORTH_STATUS_LOCK_WAIT_MS
#define NORTH_STATUS_LOCK_WAIT_MS 5000
#endif

namespace
{

using north::json_ptr;

struct text_release {
    void operator()(char *text) const { std::free(text); }
};
using text_ptr = std::unique_ptr<char, text_release>;

/* failure reasons ------------------------------------------------------ */

// What a failed step was doing and its errno: logged at debug level right
// after the operation's own error line, which stays as it always was.
struct failure {
    const char *step = nullptr; // nullptr: nothing failed
    int error = 0;              // 0: the writers' lock was not had in time
};

void log_reason(const char *func, const char *path, const failure &why)
{
    if (why.step == nullptr)
        return;
    const char *shown = path != nullptr ? path : "(null)";
    if (why.error == 0)
        NORTH_LOG_FUNC(func, ZLOG_LEVEL_DEBUG, "%s %s: held by another writer for over %d ms",
                       why.step, shown, NORTH_STATUS_LOCK_WAIT_MS);
    else
        NORTH_LOG_FUNC(func, ZLOG_LEVEL_DEBUG, "%s %s: %s", why.step, shown,
                       std::strerror(why.error));
}

/* the file that is replaced -------------------------------------------- */

// The file that `path` leads to: a status file reached through a symbolic
// link keeps its link, as it did when it was rewritten in place. Only a
// link in the last component matters (the temporary file sits beside
// `path` either way), so the path is resolved only then: every edit pays
// for this, and each resolved component is a system call.
struct target_file {
    char path[PATH_MAX];
    char dir[PATH_MAX];
    const char *name; // the last component, inside `path`
    bool exists;
    struct stat old; // valid when `exists`
};

bool resolve_target(const char *path, target_file &target)
{
    if (path == nullptr)
        return false;
    const size_t len = std::strlen(path);
    if (len >= sizeof target.path)
        return false;
    std::memcpy(target.path, path, len + 1);
    target.exists = ::lstat(path, &target.old) == 0;
    if (target.exists && S_ISLNK(target.old.st_mode)) {
        char resolved[PATH_MAX];
        if (::realpath(path, resolved) != nullptr)
            std::memcpy(target.path, resolved, std::strlen(resolved) + 1);
        target.exists = ::stat(target.path, &target.old) == 0;
    }
    const char *slash = std::strrchr(target.path, '/');
    if (slash == nullptr) {
        std::strcpy(target.dir, ".");
        target.name = target.path;
    } else {
        const size_t dir_len = slash == target.path ? 1 : static_cast<size_t>(slash - target.path);
        std::memcpy(target.dir, target.path, dir_len);
        target.dir[dir_len] = '\0';
        target.name = slash + 1;
    }
    return true;
}

/* writers' lock -------------------------------------------------------- */

// Every writer, creation and removal included, holds an flock on the status
// file's directory for its whole load-edit-write cycle, so that no edit of
// another thread or process falls between its load and its rename. The
// directory, not a lock file: it is there as long as the file can be, it
// adds no name beside the file, and the rename leaves it in place. Each
// call opens the directory anew, and each open is a lock of its own, so
// the threads of one process exclude each other too. Readers never lock:
// the rename gives them whole documents.
class writer_lock
{
  public:
    // With `dir` NULL nothing is locked: there is no file to edit.
    explicit writer_lock(const char *dir)
    {
        if (dir == nullptr)
            return;
        dir_ = dir;
        fd_ = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd_ < 0) {
            // No directory: the step that needs it fails with its own
            // message, and there is nothing another writer could edit.
            if (errno != ENOENT && errno != ENOTDIR)
                why_ = {"lock", errno};
            return;
        }
        held_ = wait_for_lock();
    }
    // Closing the descriptor releases the lock.
    ~writer_lock()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    writer_lock(const writer_lock &) = delete;
    writer_lock &operator=(const writer_lock &) = delete;

    // The lock is held, or there was no directory to lock.
    bool usable() const { return why_.step == nullptr; }
    bool held() const { return held_; }
    int fd() const { return fd_; }
    const failure &why() const { return why_; }

  private:
    // flock has no timeout, so it is tried without blocking. A writer that
    // finds the lock taken watches the directory: the holder's close of its
    // descriptor is an IN_CLOSE_NOWRITE there, so a waiter tries again at
    // once rather than after a sleep. Other events of the directory only
    // cost an extra try; the poll is capped so that a missed event (or no
    // inotify) costs at most a few ms.
    //
    // Waiters also hold a read lock (an open file description lock, which
    // is apart from flock) on byte 0 of the directory. A writer that finds
    // one joins the waiters instead of taking the lock at the first free
    // moment: without that, a thread that edits again straight after its
    // own edit wins every time and the others wait out their bound.
    bool wait_for_lock()
    {
        const bool queue = others_wait();
        if (!queue && ::flock(fd_, LOCK_EX | LOCK_NB) == 0)
            return true;
        const long long deadline = now_ms() + NORTH_STATUS_LOCK_WAIT_MS;
        (void)mark_waiting(F_RDLCK);
        int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (watch >= 0 && ::inotify_add_watch(watch, dir_, IN_CLOSE_NOWRITE) < 0) {
            ::close(watch);
            watch = -1;
        }
        if (queue)
            pause(watch, deadline);
        const bool held = poll_until(watch, deadline);
        if (watch >= 0)
            ::close(watch);
        (void)mark_waiting(F_UNLCK);
        return held;
    }

    bool mark_waiting(short type)
    {
        struct flock range {
        };
        range.l_type = type;
        range.l_whence = SEEK_SET;
        range.l_len = 1;
        return ::fcntl(fd_, F_OFD_SETLK, &range) == 0;
    }

    bool others_wait() const
    {
        struct flock range {
        };
        range.l_type = F_WRLCK;
        range.l_whence = SEEK_SET;
        range.l_len = 1;
        return ::fcntl(fd_, F_OFD_GETLK, &range) == 0 && range.l_type != F_UNLCK;
    }

    bool poll_until(int watch, long long deadline)
    {
        for (;;) {
            if (::flock(fd_, LOCK_EX | LOCK_NB) == 0)
                return true;
            if (errno != EWOULDBLOCK && errno != EINTR) {
                why_ = {"lock", errno};
                return false;
            }
            if (!pause(watch, deadline)) {
                why_ = {"lock", 0};
                return false;
            }
        }
    }

    // Waits for an event of the directory, 5 ms at most; false when the
    // deadline has passed.
    static bool pause(int watch, long long deadline)
    {
        const long long left = deadline - now_ms();
        if (left <= 0)
            return false;
        const int pause_ms = left < 5 ? static_cast<int>(left) : 5;
        if (watch < 0) {
            ::usleep(static_cast<useconds_t>(pause_ms) * 1000);
            return true;
        }
        pollfd ready{watch, POLLIN, 0};
        if (::poll(&ready, 1, pause_ms) > 0) {
            char events[1024];
            while (::read(watch, events, sizeof events) > 0) {
            }
        }
        return true;
    }

    static long long now_ms()
    {
        timespec now;
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
    }

    const char *dir_ = nullptr;
    int fd_ = -1;
    bool held_ = false;
    failure why_;
};

/* stale temporary files ------------------------------------------------ */

// Whether `entry` is "<name>.tmp.<pid>.<n>", a temporary name of ours.
bool is_temp_name_of(const char *entry, const char *name)
{
    const size_t len = std::strlen(name);
    if (std::strncmp(entry, name, len) != 0 || std::strncmp(entry + len, ".tmp.", 5) != 0)
        return false;
    const char *p = entry + len + 5;
    for (int number = 0; number < 2; ++number) {
        const char *digits = p;
        while (*p >= '0' && *p <= '9')
            ++p;
        if (p == digits || *p != (number == 0 ? '.' : '\0'))
            return false;
        ++p;
    }
    return true;
}

// Under the lock no writer of this directory is between creating its
// temporary file and renaming it, so any temporary file of `name` was left
// by a writer that died there. Only regular files go: a link planted at
// such a name is no copy of ours.
void remove_stale_temp_files(const writer_lock &lock, const char *name)
{
    const int fd = ::dup(lock.fd());
    if (fd < 0)
        return;
    DIR *dir = ::fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        return;
    }
    while (const dirent *entry = ::readdir(dir)) {
        if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN)
            continue;
        if (!is_temp_name_of(entry->d_name, name))
            continue;
        struct stat st;
        if (::fstatat(lock.fd(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(st.st_mode))
            (void)::unlinkat(lock.fd(), entry->d_name, 0);
    }
    ::closedir(dir);
}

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
            if (written <= 0) {
                if (written == 0)
                    errno = EIO;
                return false;
            }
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
        const int sync_error = errno;
        const int fd = fd_;
        fd_ = -1;
        const bool closed = ::close(fd) == 0;
        if (closed && !synced)
            errno = sync_error;
        return closed && synced;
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
// The lock's descriptor is that directory, opened already; it has none
// only when the directory was not there as the lock was taken.
void sync_directory(const writer_lock &lock, const char *dir)
{
    if (lock.fd() >= 0) {
        (void)::fsync(lock.fd());
        return;
    }
    const int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        (void)::fsync(fd);
        ::close(fd);
    }
}

// The access ACL as the kernel keeps it; copied as it stands, so no ACL
// library is needed.
constexpr const char acl_name[] = "system.posix_acl_access";

// A web UI that reads the file through its group or an ACL entry must keep
// that access: the new file gets the old one's owner and group where the
// writer may give them (root may; a plain user only a group of its own),
// then its permission bits, then its access ACL (the writer owns the new
// file, so it may set one). A file without an ACL stays without: the new
// file may have inherited one from the directory's default ACL. What
// cannot be kept is left as the writer's own: its user and group.
bool keep_access(int fd, const target_file &target)
{
    const struct stat &old = target.old;
    if (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) {
        if (::fchown(fd, old.st_uid, old.st_gid) != 0)
            (void)::fchown(fd, static_cast<uid_t>(-1), old.st_gid);
    }
    if (::fchmod(fd, old.st_mode & 07777) != 0)
        return false;
    char acl[4096];
    const ssize_t size = ::getxattr(target.path, acl_name, acl, sizeof acl);
    if (size > 0)
        (void)::fsetxattr(fd, acl_name, acl, static_cast<size_t>(size), 0);
    else if (size < 0 && errno == ENODATA)
        (void)::fremovexattr(fd, acl_name);
    return true;
}

// Replaces the target with `size` bytes of `data`: a temporary file in the
// same directory (so that rename stays on one filesystem), written, flushed
// to disk and renamed over the target, which readers see either whole
// before or whole after. `lock` is the writers' lock of the target's
// directory, which the caller holds; the temporary files that a dead
// writer left are removed first.
replace_result replace_file(const target_file &target, const writer_lock &lock, const char *data,
                            size_t size, failure &why)
{
    if (lock.held())
        remove_stale_temp_files(lock, target.name);
    // O_EXCL: a symbolic link planted at the temporary name is never
    // followed, and nothing that already exists is written to. A new file
    // gets the bits of a file created with fopen: 0666 less the umask.
    char temp_name[PATH_MAX + 48];
    int fd = -1;
    for (unsigned attempt = 0; attempt < temp_name_attempts && fd < 0; ++attempt) {
        const int len = std::snprintf(temp_name, sizeof temp_name, "%s.tmp.%ld.%u", target.path,
                                      static_cast<long>(::getpid()), attempt);
        if (len < 0 || static_cast<size_t>(len) >= sizeof temp_name) {
            why = {"create temporary file for", ENAMETOOLONG};
            return replace_result::no_temp_file;
        }
        fd = ::open(temp_name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0) {
        why = {"create temporary file for", errno};
        return replace_result::no_temp_file;
    }

    temp_file temp(fd, temp_name);
    if (target.exists) {
        if (!keep_access(temp.fd(), target)) {
            why = {"set permission bits of", errno};
            return replace_result::write_failed;
        }
    }
    if (!temp.write_all(data, size)) {
        why = {"write", errno};
        return replace_result::write_failed;
    }
    if (!temp.sync_and_close()) {
        why = {"flush", errno};
        return replace_result::write_failed;
    }
    if (!temp.rename_to(target.path)) {
        why = {"rename over", errno};
        return replace_result::write_failed;
    }
    sync_directory(lock, target.dir);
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
    if (::access(NORTH_STATUS_DIR, F_OK) != 0)
        (void)::mkdir(NORTH_STATUS_DIR, 0777);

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

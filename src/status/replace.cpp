// The status file's replace machinery (replace.h): path resolution, the
// writers' lock and its wait queue, the sweep of stale temporary files and
// the atomic replace with the old file's owner, mode and ACL.
#define NORTH_LOG_SOURCE "north"

#include "status/replace.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "log.h"

// How long a writer waits for the writers' lock of a status file before
// its call fails (src/CMakeLists.txt gives it).
#ifndef NORTH_STATUS_LOCK_WAIT_MS
#define NORTH_STATUS_LOCK_WAIT_MS 5000
#endif

namespace north::status
{

/* failure reasons ------------------------------------------------------ */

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

namespace
{

long long now_ms()
{
    timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Waiters hold a read lock (an open file description lock, which is apart
// from flock) on byte 0 of the directory, so that a writer sees them.
bool mark_waiting(int fd, short type)
{
    struct flock range {
    };
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_len = 1;
    return ::fcntl(fd, F_OFD_SETLK, &range) == 0;
}

bool others_wait(int fd)
{
    struct flock range {
    };
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    range.l_len = 1;
    return ::fcntl(fd, F_OFD_GETLK, &range) == 0 && range.l_type != F_UNLCK;
}

// Waits for an event of the directory, 5 ms at most; false when the
// deadline has passed.
bool pause(int watch, long long deadline)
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

} // namespace

writer_lock::writer_lock(const char *dir)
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

writer_lock::~writer_lock()
{
    if (fd_ >= 0)
        ::close(fd_);
}

// flock has no timeout, so it is tried without blocking. A writer that
// finds the lock taken watches the directory: the holder's close of its
// descriptor is an IN_CLOSE_NOWRITE there, so a waiter tries again at
// once rather than after a sleep. Other events of the directory only
// cost an extra try; the poll is capped so that a missed event (or no
// inotify) costs at most a few ms.
//
// A writer that finds others waiting joins them instead of taking the
// lock at the first free moment: without that, a thread that edits again
// straight after its own edit wins every time and the others wait out
// their bound.
bool writer_lock::wait_for_lock()
{
    const bool queue = others_wait(fd_);
    if (!queue && ::flock(fd_, LOCK_EX | LOCK_NB) == 0)
        return true;
    const long long deadline = now_ms() + NORTH_STATUS_LOCK_WAIT_MS;
    (void)mark_waiting(fd_, F_RDLCK);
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
    (void)mark_waiting(fd_, F_UNLCK);
    return held;
}

bool writer_lock::poll_until(int watch, long long deadline)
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

namespace
{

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
    if ((old.st_uid != ::geteuid() || old.st_gid != ::getegid()) &&
        ::fchown(fd, old.st_uid, old.st_gid) != 0 &&
        ::fchown(fd, static_cast<uid_t>(-1), old.st_gid) != 0) {
        // The writer may give neither (EPERM): the file stays its own, as
        // said, and the write goes on. A descriptor that takes no change
        // at all fails at fchmod below.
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

} // namespace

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

} // namespace north::status

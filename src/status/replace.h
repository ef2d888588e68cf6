// The replace machinery of the status file: the file a path leads to, the
// writers' lock of its directory and the atomic replace under it. Every
// write, creation included, goes through replace_file(): the gateway's web
// UI reads the file at any moment and must always find one complete
// document, and a failed write must leave the previous one whole. The
// document edits are status.cpp's.
#ifndef NORTH_SRC_STATUS_REPLACE_H
#define NORTH_SRC_STATUS_REPLACE_H

#include <climits>
#include <cstddef>

#include <sys/stat.h>

namespace north::status
{

// What a failed step was doing and its errno: logged at debug level right
// after the operation's own error line, which stays as it always was.
struct failure {
    const char *step = nullptr; // nullptr: nothing failed
    int error = 0;              // 0: the writers' lock was not had in time
};

// Logs `why` for the exported function `func`; nothing when nothing failed.
void log_reason(const char *func, const char *path, const failure &why);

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

// false for a NULL path or one too long for a path.
bool resolve_target(const char *path, target_file &target);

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
    explicit writer_lock(const char *dir);
    // Closing the descriptor releases the lock.
    ~writer_lock();
    writer_lock(const writer_lock &) = delete;
    writer_lock &operator=(const writer_lock &) = delete;

    // The lock is held, or there was no directory to lock.
    bool usable() const { return why_.step == nullptr; }
    bool held() const { return held_; }
    int fd() const { return fd_; }
    const failure &why() const { return why_; }

  private:
    bool wait_for_lock();
    bool poll_until(int watch, long long deadline);

    const char *dir_ = nullptr;
    int fd_ = -1;
    bool held_ = false;
    failure why_;
};

enum class replace_result {
    done,
    no_temp_file, // nothing was created: the directory is missing or not writable
    write_failed, // the temporary file was made but could not be completed
};

// Replaces the target with `size` bytes of `data`: a temporary file in the
// same directory (so that rename stays on one filesystem), written, flushed
// to disk and renamed over the target, which readers see either whole
// before or whole after. `lock` is the writers' lock of the target's
// directory, which the caller holds; the temporary files that a dead
// writer left are removed first.
replace_result replace_file(const target_file &target, const writer_lock &lock, const char *data,
                            std::size_t size, failure &why);

} // namespace north::status

#endif // NORTH_SRC_STATUS_REPLACE_H

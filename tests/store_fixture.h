// Test fixture pieces for the shared store: a private store directory,
// forked child processes, and pipes to keep parent and child in step.
#ifndef NORTH_TESTS_STORE_FIXTURE_H
#define NORTH_TESTS_STORE_FIXTURE_H

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include <gtest/gtest.h>

#include "host/host_store.h"

// A fresh directory under the system's temporary directory, removed with
// everything in it. NORTH_STORE_DIR points below it for the fixture's
// lifetime, so nothing falls back to the default store.
class store_dir : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "north-store-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        dir_ = root_ + "/store";
        north_store_close();
        setenv(NORTH_HOST_STORE_ENV, dir_.c_str(), 1);
    }
    void TearDown() override
    {
        north_store_close();
        unsetenv(NORTH_HOST_STORE_ENV);
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    const std::string &dir() const { return dir_; }
    const std::string &root() const { return root_; }

  private:
    std::string root_;
    std::string dir_;
};

// One byte at a time from one process to the other. The reading process
// closes its copy of the write end, so that the death of the writer reads
// as end of file instead of blocking.
class channel
{
  public:
    channel()
    {
        if (pipe(fds_) != 0)
            fds_[0] = fds_[1] = -1;
    }
    ~channel()
    {
        for (int fd : fds_)
            if (fd >= 0)
                close(fd);
    }
    channel(const channel &) = delete;
    channel &operator=(const channel &) = delete;

    bool send(char c) const { return write(fds_[1], &c, 1) == 1; }
    bool send_all(const std::string &text) const
    {
        for (std::size_t done = 0; done < text.size();) {
            const ssize_t n = write(fds_[1], text.data() + done, text.size() - done);
            if (n <= 0)
                return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }
    // The next byte; 0 when the other side closed its end or died.
    char receive() const
    {
        char c = 0;
        return read(fds_[0], &c, 1) == 1 ? c : 0;
    }
    // Whether a byte is waiting, without blocking.
    bool ready() const
    {
        pollfd fd{fds_[0], POLLIN, 0};
        return poll(&fd, 1, 0) == 1;
    }
    // Bytes until the writing end closes.
    std::string receive_all() const
    {
        std::string out;
        char buffer[256];
        ssize_t n;
        while ((n = read(fds_[0], buffer, sizeof buffer)) > 0)
            out.append(buffer, static_cast<std::size_t>(n));
        return out;
    }
    void close_write_end()
    {
        if (fds_[1] >= 0)
            close(fds_[1]);
        fds_[1] = -1;
    }

  private:
    int fds_[2];
};

// A forked child running `body`; its result is the exit status. The child
// reports failures on standard error, which ctest shows. A child still
// running when its owner goes is killed.
class child_process
{
  public:
    template <class Body> explicit child_process(Body body)
    {
        std::fflush(nullptr);
        pid_ = fork();
        if (pid_ == 0)
            _exit(body());
    }
    ~child_process()
    {
        if (pid_ > 0 && !waited_) {
            kill(pid_, SIGKILL);
            wait();
        }
    }
    child_process(const child_process &) = delete;
    child_process &operator=(const child_process &) = delete;

    pid_t pid() const { return pid_; }
    bool started() const { return pid_ > 0; }

    // The exit status, or 128 + the signal that ended it.
    int wait()
    {
        int status = 0;
        if (waitpid(pid_, &status, 0) != pid_)
            return -1;
        waited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    int kill_and_wait()
    {
        kill(pid_, SIGKILL);
        return wait();
    }

  private:
    pid_t pid_ = -1;
    bool waited_ = false;
};

// For use inside a child: reports and yields the failure code.
#define CHILD_CHECK(cond, code)                                                                    \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            std::fprintf(stderr, "child %d: %s:%d: check failed: %s\n",                            \
                         static_cast<int>(getpid()), __FILE__, __LINE__, #cond);                   \
            return (code);                                                                         \
        }                                                                                          \
    } while (0)

#endif // NORTH_TESTS_STORE_FIXTURE_H

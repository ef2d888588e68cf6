// A status file path in a scratch directory of its own, for tests that run
// the status operations. Creation touches the one status directory that the
// tests' library makes, and the directory tests remove it: ctest runs the
// tests of several programs at once, so every such test holds one lock file
// for its whole run.
#ifndef NORTH_TESTS_STATUS_FIXTURE_H
#define NORTH_TESTS_STATUS_FIXTURE_H

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

// The whole content of a file, or nothing when it cannot be read.
inline std::optional<std::string> read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class status_dir_test : public ::testing::Test
{
  protected:
    // The status directory the tests' library makes, its parent, and the
    // run directory above them that holds the scratch directories.
    static std::filesystem::path status_directory()
    {
        return std::filesystem::path(NORTH_TEST_STATUS_DIR).parent_path();
    }
    static std::filesystem::path run_directory()
    {
        return status_directory().parent_path().parent_path();
    }

    void SetUp() override
    {
        std::filesystem::create_directories(run_directory());
        lock_fd_ = ::open((run_directory() / "status-test.lock").c_str(),
                          O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(lock_fd_, 0);
        ASSERT_EQ(::flock(lock_fd_, LOCK_EX), 0);
        std::string dir = (run_directory() / "status-XXXXXX").string();
        ASSERT_NE(::mkdtemp(dir.data()), nullptr);
        dir_ = dir;
        path_ = dir_ + "/status.json";
    }

    void TearDown() override
    {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
        if (lock_fd_ >= 0)
            ::close(lock_fd_);
    }

    // The names in the scratch directory, sorted: a failed write must leave
    // no temporary file behind.
    std::vector<std::string> dir_entries() const
    {
        std::vector<std::string> names;
        for (const auto &entry : std::filesystem::directory_iterator(dir_))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    std::string dir_;
    std::string path_;

  private:
    int lock_fd_ = -1;
};

#endif // NORTH_TESTS_STATUS_FIXTURE_H

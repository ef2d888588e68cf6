// Test fixture pieces: capture of the host log, so tests assert exact
// messages and echo lines.
#ifndef NORTH_TESTS_LOG_CAPTURE_H
#define NORTH_TESTS_LOG_CAPTURE_H

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/host_log.h"

// Log lines become comparable values here, so a test can assert on a whole line or on its text
// alone. A log_capture registers its own address as the sink's context, and the static sink casts
// that back and appends to the vector. The threshold and the sink belong to the host log, so the
// destructor resets both.
struct log_line {
    int level;
    std::string source;
    std::string func;
    std::string message;

    bool operator==(const log_line &other) const
    {
        return level == other.level && source == other.source && func == other.func &&
               message == other.message;
    }
};

inline std::ostream &operator<<(std::ostream &out, const log_line &line)
{
    return out << "{" << line.level << ", " << line.source << ", " << line.func << ", \""
               << line.message << "\"}";
}

// Installs a capturing sink for its lifetime; debug lines on by default.
class log_capture
{
  public:
    explicit log_capture(int threshold = ZLOG_LEVEL_DEBUG)
        : old_threshold_(north_host_log_threshold())
    {
        north_host_log_set_threshold(threshold);
        north_host_log_set_sink(&log_capture::sink, this);
    }
    ~log_capture()
    {
        // The sink goes first, so the host log drops this address before the vector is destroyed.
        // It returns to none, not to an earlier sink: keep one capture alive at a time.
        north_host_log_set_sink(nullptr, nullptr);
        north_host_log_set_threshold(old_threshold_);
    }
    // A copy's destructor would remove the sink while the original is still capturing.
    log_capture(const log_capture &) = delete;
    log_capture &operator=(const log_capture &) = delete;

    const std::vector<log_line> &lines() const { return lines_; }
    void clear() { lines_.clear(); }

    // Messages only, optionally of one level.
    std::vector<std::string> messages(int level = -1) const
    {
        // A negative level selects every line, in order of arrival.
        std::vector<std::string> out;
        for (const auto &line : lines_)
            if (level < 0 || line.level == level)
                out.push_back(line.message);
        return out;
    }
    std::vector<std::string> errors() const { return messages(ZLOG_LEVEL_ERROR); }
    std::vector<std::string> debugs() const { return messages(ZLOG_LEVEL_DEBUG); }

  private:
    // The line number is dropped, so edits to logging code don't break comparisons. The three
    // texts must not be null, since they become std::string.
    static void sink(void *ctx, int level, const char *source, const char *func, long,
                     const char *message)
    {
        static_cast<log_capture *>(ctx)->lines_.push_back({level, source, func, message});
    }

    int old_threshold_;
    std::vector<log_line> lines_;
};

#endif // NORTH_TESTS_LOG_CAPTURE_H

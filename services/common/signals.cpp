// SIGTERM, SIGINT and SIGHUP as a descriptor (signalfd); the loops' wake-up (eventfd).
#include "signals.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>

#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include "service_log.h"

namespace north::service
{

// Turns signals and cross-thread wake-ups into descriptors for a poll loop. Each object owns one
// non-blocking descriptor; if making it fails, it stays -1 and next() or take() reports nothing.
signal_watch::signal_watch()
{
    std::signal(SIGPIPE, SIG_IGN);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    // Blocking comes first: an unblocked SIGTERM would still take its default action and end the
    // process instead of staying pending for the descriptor.
    if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0 ||
        (fd_ = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC)) < 0)
        SERVICE_LOG(ZLOG_LEVEL_ERROR, "cannot watch signals: %s", std::strerror(errno));
}

signal_watch::~signal_watch()
{
    if (fd_ >= 0)
        close(fd_);
}

int signal_watch::next()
{
    signalfd_siginfo info;
    if (fd_ < 0 || read(fd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info))
        return 0;
    return static_cast<int>(info.ssi_signo);
}

wake_event::wake_event()
{
    fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd_ < 0)
        SERVICE_LOG(ZLOG_LEVEL_ERROR, "eventfd: %s", std::strerror(errno));
}

wake_event::~wake_event()
{
    if (fd_ >= 0)
        close(fd_);
}

void wake_event::poke() const
{
    const std::uint64_t one = 1;
    (void)!write(fd_, &one, sizeof one);
}

bool wake_event::take() const
{
    std::uint64_t count = 0;
    // The read returns the whole counter and resets it to zero, so three pokes before one take()
    // give a single true, then false.
    return read(fd_, &count, sizeof count) == sizeof count;
}

} // namespace north::service

// SIGTERM, SIGINT and SIGHUP as a descriptor (signalfd).
#include "signals.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <sys/signalfd.h>
#include <unistd.h>

#include "service_log.h"

namespace north::service
{

signal_watch::signal_watch()
{
    std::signal(SIGPIPE, SIG_IGN);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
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

} // namespace north::service

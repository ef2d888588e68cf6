// The threads of a table reload and the descriptor that tells the loop.
#include "table_reload.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <sys/eventfd.h>
#include <unistd.h>

#include "north_service.h"

namespace north::service
{

reload_worker::reload_worker()
{
    fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd_ < 0)
        SERVICE_LOG(ZLOG_LEVEL_ERROR, "eventfd: %s", std::strerror(errno));
}

reload_worker::~reload_worker()
{
    for (std::thread *t : {&loader_, &retirer_})
        if (t->joinable())
            t->join();
    if (fd_ >= 0)
        close(fd_);
}

void reload_worker::start(std::function<void()> load)
{
    if (loader_.joinable()) {
        again_ = true;
        return;
    }
    loader_ = std::thread([this, load = std::move(load)] {
        load();
        const std::uint64_t one = 1;
        (void)!write(fd_, &one, sizeof one);
    });
}

bool reload_worker::ended(bool &again)
{
    std::uint64_t count = 0;
    if (!loader_.joinable() || read(fd_, &count, sizeof count) != sizeof count)
        return false;
    loader_.join();
    again = again_;
    again_ = false;
    return true;
}

void reload_worker::retire(std::function<void()> drop)
{
    if (retirer_.joinable())
        retirer_.join();
    retirer_ = std::thread(std::move(drop));
}

} // namespace north::service

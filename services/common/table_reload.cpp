// The threads of a table reload and the descriptor that tells the loop.
#include "table_reload.h"

namespace north::service
{

// Runs each load and each freeing of a table on a thread of its own, and wakes the event loop when
// a load has ended.
reload_worker::reload_worker() = default;

reload_worker::~reload_worker()
{
    for (std::thread *t : {&loader_, &retirer_})
        if (t->joinable())
            t->join();
}

void reload_worker::start(std::function<void()> load)
{
    if (loader_.joinable()) {
        again_ = true;
        return;
    }
    loader_ = std::thread([this, load = std::move(load)] {
        load();
        done_.poke();
    });
}

bool reload_worker::ended(bool &again)
{
    if (!loader_.joinable() || !done_.take())
        return false;
    loader_.join();
    again = again_;
    again_ = false;
    return true;
}

void reload_worker::retire(std::function<void()> drop)
{
    // Assigning to a std::thread that is still joinable ends the process, so the one before is
    // waited for first.
    if (retirer_.joinable())
        retirer_.join();
    retirer_ = std::thread(std::move(drop));
}

} // namespace north::service

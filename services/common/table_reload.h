/*
 * The reload of a service's table on SIGHUP, the same for every service:
 *
 *  1. request() starts the load on a thread of its own: the file is read,
 *     parsed and made ready to serve there (10 000 points take tens of
 *     milliseconds, which no answer should wait for), while the event loop
 *     goes on serving the current table. The loader touches nothing that
 *     the loop uses.
 *  2. A SIGHUP while a load runs makes another load follow it (the file
 *     may have changed after the first one read it); the first one's
 *     table is dropped.
 *  3. When fd() is readable the loop calls collect(), between two
 *     requests, and swaps the loaded table in; a load that failed (the
 *     file missing, not JSON, not an array) leaves the current table
 *     served, and the service says so in one line.
 *  4. retire() frees a replaced table on a thread too: a table of 10 000
 *     points takes milliseconds to free.
 *
 * A new table is served only once every point of it has been refreshed,
 * so that no point reads as never published for a moment after a reload:
 * the SNMP agent's loader refreshes it on its thread, the Modbus slave
 * refreshes it in slices on the loop while the old table is still served.
 * At the swap, on the loop, the points that stay take over what the old
 * table's points hold (carry_over(), point_table.h), so that a reload
 * starts no dead zone and no change check again.
 *
 * Everything here but the loader runs on the loop's thread. The destructor
 * waits for a load under way (its table is dropped) and for a table being
 * freed.
 */
#ifndef NORTH_SERVICE_TABLE_RELOAD_H
#define NORTH_SERVICE_TABLE_RELOAD_H

#include <functional>
#include <memory>
#include <thread>

#include "signals.h"

namespace north::service
{

/** The untyped part of table_reload: the two threads and the descriptor. */
class reload_worker
{
  public:
    reload_worker();  /**< makes the descriptor; fd() < 0 when it failed (logged) */
    ~reload_worker(); /**< waits for both threads */
    reload_worker(const reload_worker &) = delete;
    reload_worker &operator=(const reload_worker &) = delete;

    int fd() const { return done_.fd(); }
    /** Runs `load` on the loader thread, or marks it to run again after the one under way. */
    void start(std::function<void()> load);
    /**
     * Once fd() is readable: @return true when a load has ended (its
     * thread joined), with `again` telling that another was asked for
     * meanwhile (and is not started yet); false when none has.
     */
    bool ended(bool &again);
    /** Runs `drop` on the retiring thread, after the one before it. */
    void retire(std::function<void()> drop);

  private:
    wake_event done_; // a load has ended
    bool again_ = false;
    std::thread loader_;
    std::thread retirer_;
};

enum class reload_result {
    none,   /**< nothing to swap in (yet): no load ended, or another follows */
    failed, /**< the load failed: keep serving the current table */
    loaded  /**< a new table to serve */
};

template <class Table> class table_reload
{
  public:
    /** `load` runs on the loader thread: nullptr when the table cannot be loaded (logged). */
    using loader = std::function<std::unique_ptr<Table>()>;

    explicit table_reload(loader load) : load_(std::move(load)) {}

    /** Readable once a load has ended: for the loop's poll(). -1: no reload possible. */
    int fd() const { return worker_.fd(); }

    /** SIGHUP: starts a load (or, while one runs, another after it). */
    void request()
    {
        worker_.start([this] { loaded_ = load_(); });
    }

    /** When fd() is readable: what the load gave; `table` is set for loaded. */
    reload_result collect(std::unique_ptr<Table> &table)
    {
        bool again = false;
        if (!worker_.ended(again))
            return reload_result::none;
        std::unique_ptr<Table> got = std::move(loaded_);
        if (again) {
            retire(std::move(got));
            request();
            return reload_result::none;
        }
        if (got == nullptr)
            return reload_result::failed;
        table = std::move(got);
        return reload_result::loaded;
    }

    /** Frees a table that is served no more, on a thread. */
    void retire(std::unique_ptr<Table> table)
    {
        if (table == nullptr)
            return;
        // std::function wants a copyable callable; the one owner moves
        // into the retiring thread and dies there.
        worker_.retire(
            [owner = std::shared_ptr<Table>(std::move(table))]() mutable { owner.reset(); });
    }

  private:
    loader load_;
    std::unique_ptr<Table> loaded_; // written by the loader, read after its join
    reload_worker worker_;          // last: its threads end before the rest goes
};

} // namespace north::service

#endif

// The signals a service stops and reloads on, as a descriptor to poll;
// and the descriptor one thread pokes to wake another's poll().
#ifndef NORTH_SERVICE_SIGNALS_H
#define NORTH_SERVICE_SIGNALS_H

namespace north::service
{

/**
 * SIGTERM, SIGINT and SIGHUP as a readable descriptor (signalfd): blocked
 * for the process, so create it before any thread. SIGPIPE is ignored
 * (a peer that goes away mid-answer is an error on that socket only).
 */
class signal_watch
{
  public:
    signal_watch();
    ~signal_watch();
    signal_watch(const signal_watch &) = delete;
    signal_watch &operator=(const signal_watch &) = delete;

    /** For poll(); -1 when the descriptor could not be made (logged). */
    int fd() const { return fd_; }
    /** The next pending signal number, or 0 when none is pending. */
    int next();

  private:
    int fd_ = -1;
};

/**
 * An eventfd that one thread pokes and another's poll() sees readable
 * (a signal taken, a table loaded), until it is taken.
 */
class wake_event
{
  public:
    wake_event();
    ~wake_event();
    wake_event(const wake_event &) = delete;
    wake_event &operator=(const wake_event &) = delete;

    /** For poll(); -1 when the descriptor could not be made (logged). */
    int fd() const { return fd_; }
    /** Makes fd() readable. Any thread. */
    void poke() const;
    /** @return true when it had been poked since the last take (fd() no longer readable) */
    bool take() const;

  private:
    int fd_ = -1;
};

} // namespace north::service

#endif /* NORTH_SERVICE_SIGNALS_H */

// The service's status file, kept on a thread of its own.
#ifndef NORTH_SERVICE_STATUS_WRITER_H
#define NORTH_SERVICE_STATUS_WRITER_H

#include <memory>
#include <string>

namespace north::service
{

/**
 * The status file of a service, kept on a thread of its own: each edit
 * rewrites the file and flushes it to disk, which takes milliseconds (far
 * more on flash), and a service's event loop must not wait for that. The
 * calls below change the state the file is to show (the service status
 * and the links, in the order they were added); the thread brings the
 * file to the latest state with the edits of what differs from what it
 * wrote, so changes that come faster than edits are coalesced (a storm of
 * connects and closes costs the edits of the links that are left) and the
 * file shows the live state one edit per changed link after the last
 * change. A file that went away (a cleanup, a remount) is made again with
 * the whole state at the next change; its runtime and the links' linktime
 * are then those of the new file. Failures are logged with the path and
 * the reason. The file is created at construction (status 1) and deleted
 * by remove(); the destructor writes what is pending. Make it after
 * signal_watch, so that its thread has the signals blocked too.
 */
class status_writer
{
  public:
    explicit status_writer(std::string path);
    ~status_writer();
    status_writer(const status_writer &) = delete;
    status_writer &operator=(const status_writer &) = delete;

    void add_link(const std::string &ip, int port, long id, int status);
    void del_link(const std::string &ip, int port, long id);
    /** Sets the status of the link of `ip` and `port` (added before). */
    void set_link(const std::string &ip, int port, int status);
    void set_service(int status);
    /** Waits until the file shows every change made before the call. */
    void flush();
    /** Writes what is pending, then deletes the file; later changes are dropped. */
    void remove();
    /** Writes what is pending and ends the thread; the file stays, later changes are dropped. */
    void close();

  private:
    struct impl;
    std::unique_ptr<impl> impl_;
};

} // namespace north::service

#endif /* NORTH_SERVICE_STATUS_WRITER_H */

// The status-file edits of a service on a thread of their own, in order.
#include "north_service.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace north::service
{

// Queues status-file edits as closures and runs them one at a time on a worker thread, so the
// caller of an edit does not wait for the disk. Each edit method packs copies of its arguments and
// goes through push(); run() takes edits from the front, and finish() lets the queue drain and
// joins the worker. The lock guards the queue and both flags, while the path is set before the
// worker starts and not changed afterwards.
struct status_writer::impl {
    std::string path;
    std::mutex lock;
    std::condition_variable wake;
    std::deque<std::function<void()>> queue;
    bool ending = false;
    bool removed = false;
    std::thread worker;

    void run()
    {
        std::unique_lock<std::mutex> held(lock);
        for (;;) {
            wake.wait(held, [&] { return ending || !queue.empty(); });
            if (queue.empty())
                return; // ending, and everything written
            auto edit = std::move(queue.front());
            queue.pop_front();
            // The lock is dropped while the edit writes the file, so push() can queue more in the
            // meantime.
            held.unlock();
            edit(); // the library logs its own failures
            held.lock();
        }
    }

    void push(std::function<void()> edit)
    {
        {
            const std::lock_guard<std::mutex> held(lock);
            if (removed)
                return;
            queue.push_back(std::move(edit));
        }
        wake.notify_one();
    }

    // May run twice, from remove() and then from the destructor: the second call finds the worker
    // joined already and skips the join.
    void finish()
    {
        {
            const std::lock_guard<std::mutex> held(lock);
            ending = true;
        }
        wake.notify_one();
        if (worker.joinable())
            worker.join();
    }
};

status_writer::status_writer(std::string path) : impl_(std::make_unique<impl>())
{
    impl_->path = std::move(path);
    // Created before the service serves anyone: the file is there once the
    // constructor returns.
    north_basic_status_create_file(impl_->path.c_str());
    impl_->worker = std::thread([this] { impl_->run(); });
}

status_writer::~status_writer()
{
    impl_->finish();
}

void status_writer::add_link(const std::string &ip, int port, long id, int status)
{
    // ip is captured by value because the edit runs after the caller has moved on; p stays valid
    // because the destructor joins the worker before impl_ is freed.
    impl_->push([p = impl_.get(), ip, port, id, status] {
        north_basic_status_add_link(p->path.c_str(), ip.c_str(), port, id, status);
    });
}

void status_writer::del_link(const std::string &ip, int port, long id)
{
    impl_->push([p = impl_.get(), ip, port, id] {
        north_basic_status_del_link(p->path.c_str(), ip.c_str(), port, id);
    });
}

void status_writer::set_link(const std::string &ip, int port, int status)
{
    impl_->push([p = impl_.get(), ip, port, status] {
        north_basic_status_set_link(p->path.c_str(), ip.c_str(), port, status);
    });
}

void status_writer::set_service(int status)
{
    impl_->push(
        [p = impl_.get(), status] { north_basic_status_set_service(p->path.c_str(), status); });
}

void status_writer::remove()
{
    // The worker has to end first: an edit still running could write the file after its deletion.
    impl_->finish();
    {
        const std::lock_guard<std::mutex> held(impl_->lock);
        impl_->removed = true;
    }
    north_basic_status_delte_file(impl_->path.c_str());
}

} // namespace north::service

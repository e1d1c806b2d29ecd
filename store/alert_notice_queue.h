// The notices of stored and restored alerts, waiting for their HTTP GET.
//
// A few worker threads send them, so a slow or stalled web service costs a
// fixed number of threads and a bounded backlog, never a thread per alert,
// and one notice that hangs holds only its own worker while the others go
// on. Workers start as notices arrive and nobody is free, up to the limit,
// and end after a while without work, so a burst leaves no threads behind.
// A notice that fails is sent once more, after a pause, behind those
// already waiting; then it is dropped with a line. The web service treats a
// notice as a hint to reread the alert table, so a lost notice costs
// little: when the backlog is full the oldest one is dropped, with a line.
// Notices sent in parallel may arrive out of order.
//
// The workers carry the thread name "alert-notice" (as /proc/<pid>/task/*/comm
// and top -H show it), so that a watcher of the daemon tells this pool,
// which grows and shrinks within its limit, from the threads made at
// start-up.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace tav::store {

struct AlertNoticeLimits {
    // Notices waiting at most (at least one); past this the oldest is dropped.
    std::size_t backlog = 256;
    // Notices sent at the same time (at least one): the worker threads.
    std::size_t workers = 4;
    // Pause before the one repeat of a failed notice.
    std::chrono::milliseconds retry_pause{1000};
    // A worker without a notice for this long ends.
    std::chrono::milliseconds idle_exit{30000};
};

class AlertNoticeQueue {
public:
    static constexpr const char* kWorkerName = "alert-notice";

    // Sends one notice, on a worker; true when it got through. An exception
    // counts as a failure.
    using Sender = std::function<bool(unsigned int alert_id)>;

    AlertNoticeQueue(const AlertNoticeLimits& limits, Sender send);
    // Lets the notices being sent finish, drops the rest (repeats too) and
    // joins the workers.
    ~AlertNoticeQueue();
    AlertNoticeQueue(const AlertNoticeQueue&) = delete;
    AlertNoticeQueue& operator=(const AlertNoticeQueue&) = delete;

    // Never blocks and never throws. False when the notice could not be
    // queued (stopping, or no worker thread at all could be started).
    bool Push(unsigned int alert_id);

    // Notices queued and not yet taken by a worker, repeats included.
    std::size_t Pending() const;

private:
    using Clock = std::chrono::steady_clock;
    struct Notice {
        unsigned int id = 0;
        bool repeat = false;   // the second and last attempt
        Clock::time_point due;  // not sent before
    };

    struct Worker {
        std::thread thread;
        bool ended = false;  // Work has returned or is returning: join it
    };

    void Work(Worker& self);
    // With the mutex held: queues `notice`, dropping the oldest when full.
    void Enqueue(const Notice& notice);
    // With the mutex held: joins the workers that ended, then starts one
    // when the waiting notices outnumber the idle workers and the limit
    // allows.
    void StartWorkerIfNeeded();

    const AlertNoticeLimits limits_;
    const Sender send_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Notice> pending_;
    std::size_t busy_ = 0;  // workers sending a notice
    bool stopping_ = false;
    std::list<Worker> workers_;
};

}  // namespace tav::store

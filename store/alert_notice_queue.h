// The notices of stored and restored alerts, waiting for their HTTP GET.
//
// One worker thread sends them one after the other, so a slow or stalled
// web service costs one thread and a bounded backlog, never a thread per
// alert. The worker starts with the first notice. The web service treats a
// notice as a hint to reread the alert table, so a lost notice costs
// little: when the backlog is full the oldest one is dropped, with a line.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace tav::store {

class AlertNoticeQueue {
public:
    using Sender = std::function<void(unsigned int alert_id)>;

    // `limit` notices wait at most (at least one); `send` runs on the worker.
    AlertNoticeQueue(std::size_t limit, Sender send);
    // Lets the notice being sent finish, drops the rest and joins the worker.
    ~AlertNoticeQueue();
    AlertNoticeQueue(const AlertNoticeQueue&) = delete;
    AlertNoticeQueue& operator=(const AlertNoticeQueue&) = delete;

    // Never blocks and never throws. False when the notice could not be
    // queued (no worker thread could be started).
    bool Push(unsigned int alert_id);

    // Notices queued and not yet taken by the worker.
    std::size_t Pending() const;

private:
    void Work();

    const std::size_t limit_;
    const Sender send_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<unsigned int> pending_;
    bool stopping_ = false;
    std::thread worker_;
};

}  // namespace tav::store

/*
 * Sends alert notices through a caller-supplied sender on worker threads that start on demand and
 * end after an idle period. Push appends to a bounded queue under the one mutex and starts a
 * worker when pending notices outnumber idle workers. Workers take the oldest due notice, call the
 * sender outside the lock and, after a first failure, queue one delayed repeat. busy_ counts
 * workers inside a send, and the destructor stops and joins every thread.
 */
#include "store/alert_notice_queue.h"

#include <pthread.h>

#include <algorithm>
#include <exception>
#include <iostream>

namespace tav::store {

namespace {

// A backlog of 0 would leave no room for the notice being pushed, and 0 workers would make Push
// refuse every notice.
AlertNoticeLimits AtLeastOne(AlertNoticeLimits limits) {
    limits.backlog = std::max<std::size_t>(limits.backlog, 1);
    limits.workers = std::max<std::size_t>(limits.workers, 1);
    return limits;
}

}  // namespace

AlertNoticeQueue::AlertNoticeQueue(const AlertNoticeLimits& limits, Sender send)
    : limits_(AtLeastOne(limits)), send_(std::move(send)) {}

AlertNoticeQueue::~AlertNoticeQueue() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Clearing pending_ drops unsent notices; a worker inside a send finishes it, then sees
        // stopping_ and returns.
        stopping_ = true;
        pending_.clear();
    }
    wake_.notify_all();
    // No worker is started once stopping_ is set: the list is ours now.
    for (Worker& worker : workers_)
        if (worker.thread.joinable()) worker.thread.join();
}

bool AlertNoticeQueue::Push(unsigned int alert_id) {
    try {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return false;
        Enqueue(Notice{alert_id, false, Clock::now()});
        StartWorkerIfNeeded();
        // No worker exists and none could be started, so nothing would ever send the notice just
        // added.
        if (workers_.empty()) {
            pending_.pop_back();
            return false;
        }
    } catch (const std::exception& e) {
        // Memory ran out: the alert is stored all the same, only its notice
        // is lost.
        std::cout << "alert notice of alert " << alert_id << " not queued: " << e.what() << std::endl;
        return false;
    }
    wake_.notify_one();
    return true;
}

std::size_t AlertNoticeQueue::Pending() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pending_.size();
}

void AlertNoticeQueue::Enqueue(const Notice& notice) {
    // A full backlog drops the oldest notice: with backlog 3 and 3 pending, the front goes and the
    // size stays 3.
    if (pending_.size() >= limits_.backlog) {
        std::cout << "alert notice backlog full: notice of alert " << pending_.front().id << " dropped"
                  << std::endl;
        pending_.pop_front();
    }
    pending_.push_back(notice);
}

void AlertNoticeQueue::StartWorkerIfNeeded() {
    // An ended worker marked itself under the mutex we hold and takes it no
    // more: its join is immediate.
    for (auto it = workers_.begin(); it != workers_.end();) {
        if (!it->ended) {
            ++it;
            continue;
        }
        it->thread.join();
        it = workers_.erase(it);
    }
    // Example: 2 workers with 1 busy leave 1 idle, so 2 pending notices start a third worker if
    // the limit allows it.
    const std::size_t idle = workers_.size() - busy_;
    if (pending_.size() <= idle || workers_.size() >= limits_.workers) return;
    try {
        Worker& worker = workers_.emplace_back();
        try {
            // The thread keeps a reference to its own entry, so entries must keep their address
            // while others are added or erased.
            worker.thread = std::thread([this, &worker] {
                ::pthread_setname_np(::pthread_self(), kWorkerName);
                Work(worker);
            });
        } catch (...) {
            // Removing the entry before rethrowing keeps a thread-less entry from counting as an
            // idle worker.
            workers_.pop_back();
            throw;
        }
    } catch (const std::exception& e) {
        // The workers already running still drain the queue.
        std::cout << "alert notice worker not started: " << e.what() << std::endl;
    }
}

void AlertNoticeQueue::Work(Worker& self) {
    for (;;) {
        Notice notice;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // Idle time runs from when this worker came for a notice, so waiting out a repeat's
            // pause also counts toward idle_exit.
            const auto idle_since = Clock::now();
            for (;;) {
                if (stopping_) return;
                // The oldest notice that is due; a repeat waits for its pause.
                const auto now = Clock::now();
                auto next = pending_.end();
                auto earliest = Clock::time_point::max();
                // Scanning from the front gives the oldest due notice; earliest matters only when
                // none is due.
                for (auto it = pending_.begin(); it != pending_.end(); ++it) {
                    if (it->due <= now) {
                        next = it;
                        break;
                    }
                    earliest = std::min(earliest, it->due);
                }
                if (next != pending_.end()) {
                    notice = *next;
                    pending_.erase(next);
                    break;
                }
                if (pending_.empty()) {
                    if (Clock::now() - idle_since >= limits_.idle_exit) {
                        self.ended = true;  // the next Push joins this thread
                        return;
                    }
                    wake_.wait_until(lock, idle_since + limits_.idle_exit);
                } else {
                    wake_.wait_until(lock, earliest);
                }
            }
            // Counted busy before the lock is released, so a Push during the send sees one idle
            // worker fewer.
            ++busy_;
        }
        bool sent = false;
        try {
            sent = send_(notice.id);
        } catch (const std::exception& e) {
            std::cout << "alert notice of alert " << notice.id << " failed: " << e.what() << std::endl;
        } catch (...) {
            std::cout << "alert notice of alert " << notice.id << " failed" << std::endl;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            --busy_;
            // A success, or a failure during shutdown, needs no repeat; continue skips the wake-up
            // below.
            if (sent || stopping_) continue;
            if (notice.repeat) {
                std::cout << "alert notice of alert " << notice.id << " failed twice: dropped" << std::endl;
                continue;
            }
            std::cout << "alert notice of alert " << notice.id << " failed: sent once more" << std::endl;
            try {
                // The repeat is marked, so each alert is tried at most twice, and it becomes due
                // retry_pause from now.
                Enqueue(Notice{notice.id, true, Clock::now() + limits_.retry_pause});
            } catch (const std::exception& e) {
                std::cout << "alert notice of alert " << notice.id << " not queued again: " << e.what()
                          << std::endl;
                continue;
            }
        }
        // Idle workers asleep on an empty queue learn of the repeat's time.
        wake_.notify_all();
    }
}

}  // namespace tav::store

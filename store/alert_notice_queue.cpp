#include "store/alert_notice_queue.h"

#include <exception>
#include <iostream>

namespace tav::store {

AlertNoticeQueue::AlertNoticeQueue(std::size_t limit, Sender send)
    : limit_(limit > 0 ? limit : 1), send_(std::move(send)) {}

AlertNoticeQueue::~AlertNoticeQueue() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        pending_.clear();
    }
    wake_.notify_all();
    if (worker_.joinable()) worker_.join();
}

bool AlertNoticeQueue::Push(unsigned int alert_id) {
    try {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return false;
        if (!worker_.joinable()) worker_ = std::thread([this] { Work(); });
        if (pending_.size() >= limit_) {
            std::cout << "alert notice backlog full: notice of alert " << pending_.front() << " dropped"
                      << std::endl;
            pending_.pop_front();
        }
        pending_.push_back(alert_id);
    } catch (const std::exception& e) {
        // The thread could not be started (or memory ran out): the alert is
        // stored all the same, only its notice is lost.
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

void AlertNoticeQueue::Work() {
    for (;;) {
        unsigned int id = 0;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
            if (stopping_) return;
            id = pending_.front();
            pending_.pop_front();
        }
        try {
            send_(id);
        } catch (const std::exception& e) {
            std::cout << "alert notice of alert " << id << " failed: " << e.what() << std::endl;
        } catch (...) {
            std::cout << "alert notice of alert " << id << " failed" << std::endl;
        }
    }
}

}  // namespace tav::store

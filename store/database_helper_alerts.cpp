// Alerts: the open-alert test, storing, restoring, event alerts, the alert
// list and the notice to the web service on the unit.
#include <chrono>
#include <exception>
#include <iostream>
#include <optional>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "store/alert_notice_queue.h"
#include "store/database_helper_impl.h"

using tav::store::ColumnOf;
using tav::store::Cond;
using tav::store::Connection;
using tav::store::Query;

namespace {

// Indexes that differ by a multiple of 1000 name the same alert.
int StoredIndex(unsigned short index) { return static_cast<int>(index % 1000); }

Cond OpenAlertIs(unsigned int data_id, int level, const std::string& signal_id, unsigned short index) {
    return ColumnOf(&alert::data_id) == data_id && ColumnOf(&alert::level) == level &&
           ColumnOf(&alert::signal_id) == signal_id && ColumnOf(&alert::signal_index) == StoredIndex(index) &&
           ColumnOf(&alert::end_status) == 0;
}

boost::posix_time::ptime Now() { return boost::posix_time::second_clock::local_time(); }

constexpr int kRestored = 3;
constexpr int kAlertPage = 20;

}  // namespace

bool DatabaseHelper::HasAlert(unsigned int data_id, int level, const std::string& signal_id,
                              unsigned short index) {
    return FindOpenAlert(data_id, level, signal_id, index).value_or(false);
}

std::optional<bool> DatabaseHelper::FindOpenAlert(unsigned int data_id, int level, const std::string& signal_id,
                                                  unsigned short index) {
    bool found = false;
    const bool ok = Guarded(
        [&] {
            Run(TxnKind::Read, [&](Connection& c) {
                auto result = c.query<alert>(Query(OpenAlertIs(data_id, level, signal_id, index)).Limit(0, 1));
                alert row;
                found = result.next(row);
            });
        },
        "HasAlert ", "HasAlert ");
    if (!ok) return std::nullopt;
    return found;
}

int DatabaseHelper::AddAlert(unsigned int data_id, int level, const std::string& signal_name,
                             const std::string& signal_id, const std::string& subject, unsigned short index) {
    try {
        if (level == 0) return 0;
        // Stored only when the store said none is open: after a look-up
        // that got no answer (another program holding the database), the
        // write could land beside the open alert once the lock is let go.
        // Not stored means the threshold engine asks again at its next check.
        const std::optional<bool> open = FindOpenAlert(data_id, level, signal_id, index);
        if (!open) return 0;
        if (*open) return 1;
        alert row;
        row.data_id = data_id;
        row.level = level;
        row.signal_name = signal_name;
        row.signal_id = signal_id;
        row.subject = subject;
        row.signal_index = StoredIndex(index);
        row.status = 0;
        row.end_status = 0;
        row.added_datetime = Now();
        const unsigned int id = SaveObject(row);
        // Not stored: say so, so that the threshold engine tries again;
        // there is nothing to announce.
        if (id == 0) return 0;
        QueueAlertNotice(id);
        return 1;
    } catch (const std::exception& e) {
        if (log_database) std::cout << "AddAlert " << e.what() << std::endl;
    } catch (...) {
        if (log_database) std::cout << "AddAlert unknown exception" << std::endl;
    }
    return 0;
}

bool DatabaseHelper::RestoreAlert(unsigned int data_id, int level, const std::string& signal_id,
                                  unsigned short index) {
    if (log_database)
        std::cout << "DatabaseHelper::RestoreAlert " << data_id << " level:" << level << " signal_id:" << signal_id
                  << " index:" << index << std::endl;
    unsigned int last_closed = 0;
    const bool ok = Guarded(
        [&] {
            Run(TxnKind::Write, [&](Connection& c) {
                auto result = c.query<alert>(OpenAlertIs(data_id, level, signal_id, index));
                // Read them all before the first update changes the table under the query.
                const auto rows = ReadAll<alert>(result, "RestoreAlert");
                for (const auto& row : rows) {
                    row->end_status = kRestored;
                    row->restore_datetime = Now();
                    c.update(*row);
                    last_closed = row->id;
                }
            });
        },
        "RestoreAlert ", "RestoreAlert ");
    if (!ok) return false;
    // One notice per restore call, however many twins it closed.
    if (last_closed != 0) QueueAlertNotice(last_closed);
    return true;
}

int DatabaseHelper::AddEventAlert(unsigned int data_id, const std::string& title, const std::string& text) {
    try {
        alert row;
        row.data_id = data_id;
        row.level = 1;
        row.signal_name = title;
        row.signal_id = "1";
        row.subject = text;
        row.signal_index = 1;
        row.status = 0;
        row.end_status = 0;
        row.added_datetime = Now();
        return SaveObject(row) != 0 ? 1 : 0;
    } catch (const std::exception& e) {
        if (log_database) std::cout << "AddEventAlert " << e.what() << std::endl;
    } catch (...) {
        if (log_database) std::cout << "AddEventAlert unknown exception" << std::endl;
    }
    return 0;
}

std::vector<boost::shared_ptr<alert>> DatabaseHelper::GetAlertList(int status, int offset) {
    std::vector<boost::shared_ptr<alert>> rows;
    const bool ok = Guarded(
        [&] {
            Run(TxnKind::Read, [&](Connection& c) {
                // A non-zero argument selects status 0, whatever its own value.
                Query q = status != 0 ? Query(ColumnOf(&alert::status) == 0) : Query();
                q.OrderBy(ColumnOf(&alert::id), true).Limit(offset, kAlertPage);
                auto result = c.query<alert>(q);
                rows = ReadAll<alert>(result, "GetAlertList");
            });
        },
        "GetAlertList: odb::exception", "GetAlertList: std::exception");
    if (!ok) rows.clear();
    return rows;
}

int DatabaseHelper::NotifyAlertUpload(int id) {
    SendAlertNotice(static_cast<unsigned int>(id));
    return 0;
}

bool DatabaseHelper::SendAlertNotice(unsigned int id) {
    std::cout << "in AddAlert" << std::endl;
    const std::string url =
        "http://127.0.0.1:" + std::to_string(web_port) + "/welcome/upload_alert/id/" + std::to_string(id);
    if (log_database) std::cout << url << " start " << std::endl;
    AlertNoticeTransport transport;
    {
        std::lock_guard<std::mutex> lock(notice_mutex_);
        transport = notice_transport_;
    }
    // The answer is not looked at: a notice that reached the service is
    // sent, whatever its status.
    int result = 0;
    if (transport) result = transport(url, options_.notice_connect_timeout_ms, options_.notice_total_timeout_ms);
    std::cout << url << " done " << std::endl;
    if (result != 0) std::cout << url << " failed: transfer error " << result << std::endl;
    return result == 0;
}

void DatabaseHelper::SetAlertNoticeTransport(AlertNoticeTransport transport) {
    std::lock_guard<std::mutex> lock(notice_mutex_);
    notice_transport_ = std::move(transport);
}

std::size_t DatabaseHelper::PendingAlertNotices() const {
    std::lock_guard<std::mutex> lock(notice_mutex_);
    return notices_ ? notices_->Pending() : 0;
}

void DatabaseHelper::QueueAlertNotice(unsigned int id) {
    // The alert is stored or restored already: a notice that cannot be
    // queued is lost, but never turns that into a failure.
    try {
        std::shared_ptr<tav::store::AlertNoticeQueue> queue;
        {
            std::lock_guard<std::mutex> lock(notice_mutex_);
            if (!notices_) {
                tav::store::AlertNoticeLimits limits;
                limits.backlog = options_.notice_backlog;
                limits.workers = options_.notice_workers;
                limits.retry_pause = std::chrono::milliseconds(options_.notice_retry_pause_ms);
                limits.idle_exit = std::chrono::milliseconds(options_.notice_worker_idle_ms);
                notices_ = std::make_shared<tav::store::AlertNoticeQueue>(
                    limits, [this](unsigned int alert_id) { return SendAlertNotice(alert_id); });
            }
            queue = notices_;
        }
        queue->Push(id);
    } catch (const std::exception& e) {
        std::cout << "alert notice of alert " << id << " not queued: " << e.what() << std::endl;
    }
}

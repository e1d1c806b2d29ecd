// DatabaseHelper: the only way into TAVDevice.db.
//
// Every operation runs in its own transaction and never throws: a failure
// is printed (while log_database is set) and the caller gets an empty
// result: "", an empty pointer, an empty list, false or 0. A database file
// that does not exist is said once on standard error, whatever log_database
// says, by the first operation that finds it missing; the helper never
// creates it, and uses it once it is there. A file the process cannot write
// (its mode or owner, its directory's, a read-only mount) is said the same
// way, once for the life of the helper, by the open that finds it or else by
// the first write that fails; the helper reads it and changes nothing in it.
//
// One connection serves the whole process and every operation holds the one
// mutex for its whole transaction, the lookups as well: SQLite transactions
// belong to a connection, not to a thread, so sharing it unserialised would
// mix the transactions of different threads. Writers in other processes are
// waited out for a while (busy timeout) before an operation gives up.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "store/persistent.h"

namespace tav::store {
class AlertNoticeQueue;
class Connection;
}

struct DatabaseHelperOptions {
    // Relative to the working directory when not absolute.
    std::string path = "TAVDevice.db";
    // How long a statement waits for another process's lock.
    int busy_timeout_ms = 2000;
    // Pause before the second, third and fourth store attempt (times 1, 2, 3).
    int retry_pause_ms = 50;
    // Alert notices waiting for the web service; past this the oldest is dropped.
    std::size_t notice_backlog = 256;
    // Notices sent at the same time: one that hangs holds only its own.
    std::size_t notice_workers = 4;
    // Limits of one notice's GET. The web service is on the unit itself, but
    // its upload handler may take some seconds on a busy unit; a notice that
    // takes longer than a minute is not coming.
    long notice_connect_timeout_ms = 5000;
    long notice_total_timeout_ms = 60000;
    // Pause before a failed notice is sent the second and last time.
    int notice_retry_pause_ms = 1000;
    // A notice worker without work for this long ends; the next notice
    // starts one again.
    int notice_worker_idle_ms = 30000;
};

// Sends one alert notice: a GET of `url` within the two limits (ms); the
// result is the transfer's code, 0 on success. The daemon installs
// HttpTool::GetOnce at start-up.
using AlertNoticeTransport =
    std::function<int(const std::string& url, long connect_timeout_ms, long total_timeout_ms)>;

class DatabaseHelper {
public:
    // The process-wide instance, for "TAVDevice.db" in the working
    // directory. Created on first use; the first use opens no file.
    static DatabaseHelper& Instance();

    DatabaseHelper();
    explicit DatabaseHelper(const DatabaseHelperOptions& options);
    ~DatabaseHelper();
    DatabaseHelper(const DatabaseHelper&) = delete;
    DatabaseHelper& operator=(const DatabaseHelper&) = delete;

    // ---- generic operations, for every persistent class ----

    // count -1: every row in ascending id order (offset unused). Otherwise at
    // most `count` rows in descending id order, after skipping `offset`.
    template <class T>
    std::vector<boost::shared_ptr<T>> GetAllObjects(int offset, int count);

    // Stores obj as a new row, writing its id into obj. Up to four attempts;
    // returns the id, or 0 when nothing was stored.
    template <class T>
    unsigned int SaveObject(T& obj);

    // Writes every member of obj into its row; a row that does not exist,
    // or an empty pointer, is reported and nothing is stored.
    template <class T>
    void UpdateObject(const boost::shared_ptr<T>& obj);

    template <class T>
    void EraseObject(unsigned int id);

    // The row with this id, or an empty pointer.
    template <class T>
    boost::shared_ptr<T> GetObject(unsigned int id);

    // ---- configuration keys ----

    // The first row's value; a missing key is stored with "" and gives "".
    std::string GetConfigKey(const std::string& key);
    // Sets the first row's value, or stores a new row.
    bool SetConfigKey(const std::string& key, const std::string& value);

    // ---- devices ----

    boost::shared_ptr<device> GetDeviceByDataId(unsigned int data_id);
    boost::shared_ptr<device> GetDevice(unsigned int data_id);
    // Always a new row (with an empty threshold_setting); no existing row is looked for.
    bool AddDevice(unsigned int data_id, int dev_type, int port, const std::string& model,
                   const std::string& extra_para);
    void RemoveDeviceTypePort(int dev_type, int port);
    // Erases every device whose data_id is not listed; an empty list erases all.
    void RemoveDeviceNotInRange(const std::vector<unsigned int>& keep_data_ids);

    // ---- per-type alert settings and dynamic rules ----

    std::vector<boost::shared_ptr<device_threshold>> GetGlobalDeviceTypeThreshold(const std::string& dev_type);
    boost::shared_ptr<device_threshold> GetDeviceTypeThresholdVar(const std::string& dev_type,
                                                                  const std::string& var_name);
    // Insert-or-update of the (dev_type, var_name) row; the stored row, or
    // an empty pointer on error.
    boost::shared_ptr<device_threshold> SetDeviceTypeVarThreshold(const std::string& dev_type,
                                                                  const std::string& var_name,
                                                                  const std::string& setting);
    std::vector<boost::shared_ptr<device_dynamic_config>> GetDeviceDynamicConfig(unsigned int data_id);

    // ---- door users, door records ----

    // The door users of this door whose card takes part in the controller
    // synchronisation (card_no not empty, card_control 1) and whose status
    // is one of `statuses`. A row whose date does not read is left out.
    std::vector<boost::shared_ptr<door_user_view>> GetDoorUser(unsigned int data_id,
                                                               const std::vector<std::string>& statuses);
    // Whether the newest open/close record of the door says "开启".
    bool GetDoorOpenStatus(unsigned int data_id);
    // The "user" row with this card number, or an empty pointer.
    boost::shared_ptr<jg_user> GetUserByAccessId(const std::string& card_no);

    // ---- alerts ----
    //
    // An open alert (end_status 0) is identified by data_id, level,
    // signal_id and the index modulo 1000. Level 0 is never stored. Every
    // stored alert, and every restore that closed at least one, is announced
    // to the web service on the unit (one GET, through a bounded backlog
    // served by one worker thread).

    // False also when the store could not be read (a lock held past the
    // busy timeout, a missing file): the plug-in interface has no third
    // answer.
    bool HasAlert(unsigned int data_id, int level, const std::string& signal_id, unsigned short index);
    // The same test with the failure told apart: none when the store did
    // not answer.
    std::optional<bool> FindOpenAlert(unsigned int data_id, int level, const std::string& signal_id,
                                      unsigned short index);
    // 0 for level 0 and when the alert could not be stored (so that the
    // caller tries again); 1 when stored, or when it is open already.
    // Never throws.
    int AddAlert(unsigned int data_id, int level, const std::string& signal_name, const std::string& signal_id,
                 const std::string& subject, unsigned short index);
    // Closes every matching open alert (end_status 3, restore time now) and
    // announces the last one closed. True also when none matched; false on
    // a database error, which leaves them all open.
    bool RestoreAlert(unsigned int data_id, int level, const std::string& signal_id, unsigned short index);
    // An open level-1 alert with signal_id "1" and index 1; no duplicate
    // check, no notice. 1 when stored, 0 when not. Never throws.
    int AddEventAlert(unsigned int data_id, const std::string& title, const std::string& text);
    // At most 20 alerts, newest first, after skipping `offset`; a non-zero
    // status selects the alerts whose status is 0.
    std::vector<boost::shared_ptr<alert>> GetAlertList(int status, int offset);

    // Sends the notice of one alert, once: what a notice worker runs.
    // Prints "in AddAlert" and "<url> done " whatever log_database says.
    // Always 0; the workers repeat a failed notice once.
    int NotifyAlertUpload(int id);
    void SetAlertNoticeTransport(AlertNoticeTransport transport);
    // Notices waiting for a worker, repeats included.
    std::size_t PendingAlertNotices() const;

private:
    enum class TxnKind { Read, Write };

    // Opens the connection if needed and runs body in one transaction,
    // committed when body returns. The caller holds mutex_.
    void RunInTransaction(TxnKind kind, const std::function<void(tav::store::Connection&)>& body);
    // The same, taking mutex_ for the whole transaction.
    void Run(TxnKind kind, const std::function<void(tav::store::Connection&)>& body);

    // Lines of standard error said once, whatever log_database says.
    enum class Notice : unsigned { MissingFile, NotWritable };
    // Says the line `make` composes unless `which` was said already (and not
    // taken back since). The caller holds mutex_.
    void SayOnce(Notice which, const std::function<std::string()>& make);
    // Lets `which` be said again. The caller holds mutex_.
    void Unsay(Notice which);

    // Runs body; a persistence error prints odb_prefix and what(), any other
    // std::exception std_prefix and what() (while log_database is set).
    // Returns false on an error.
    bool Guarded(const std::function<void()>& body, const std::string& odb_prefix,
                 const std::string& std_prefix);

    // Loads every row of a result into a list. A row whose time text does
    // not read (written by another program) is left out with a message
    // naming `operation`; the rest are kept.
    template <class T, class R>
    std::vector<boost::shared_ptr<T>> ReadAll(R& result, const char* operation);

    // Hands the notice of a stored or restored alert to the workers.
    void QueueAlertNotice(unsigned int id);
    // One attempt at a notice; true when the web service answered.
    bool SendAlertNotice(unsigned int id);

    std::unique_ptr<tav::store::Connection> handle_;
    std::mutex mutex_;
    // The notices said, one bit each; guarded by mutex_.
    unsigned said_ = 0;
    DatabaseHelperOptions options_;
    mutable std::mutex notice_mutex_;  // guards notice_transport_ and notices_
    AlertNoticeTransport notice_transport_;
    // Made with the first notice. Last, so that it is destroyed first: its
    // workers call back into this object. (A shared_ptr only so that the
    // files that never touch alerts need not see the queue's type.)
    std::shared_ptr<tav::store::AlertNoticeQueue> notices_;
};

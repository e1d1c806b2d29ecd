// The five generic operations of DatabaseHelper, for every persistent class.
#include <chrono>
#include <iostream>
#include <thread>

#include "store/database_helper_impl.h"

using tav::store::ColumnOf;
using tav::store::Connection;
using tav::store::Query;

namespace {
// Number of tries SaveObject makes before it gives up and returns 0.
constexpr int kStoreAttempts = 4;
}

// A count of -1 reads every row in ascending id order; any other count reads one page in
// descending id order after skipping offset rows, so offset 20 with count 10 yields the 21st to
// 30th newest rows.
template <class T>
std::vector<boost::shared_ptr<T>> DatabaseHelper::GetAllObjects(int offset, int count) {
    std::vector<boost::shared_ptr<T>> rows;
    try {
        Run(TxnKind::Read, [&](Connection& c) {
            Query q;
            if (count == -1)
                q.OrderBy(ColumnOf(&T::id));
            else
                q.OrderBy(ColumnOf(&T::id), true).Limit(offset, count);  // newest first
            auto result = c.query<T>(q);
            rows = ReadAll<T>(result, "GetAllObjects");
        });
        return rows;
    } catch (const std::exception& e) {
        if (log_database) std::cerr << "GetAllObjects: odb::exception:" << e.what();
    }
    // Any std::exception, tav::store::exception and bad_time_text included, ends here in an empty
    // vector, so to the caller a failed read looks like an empty table.
    return {};
}

// mutex_ is held across all attempts and their pauses, so other calls that take mutex_ wait for
// the whole save. The pause grows with each retry: with retry_pause_ms at 100, attempts two, three
// and four wait 100, 200 and 300 ms. Returns the id obj holds after a stored attempt, or 0 after
// four failures.
template <class T>
unsigned int DatabaseHelper::SaveObject(T& obj) {
    std::lock_guard<std::mutex> lock(mutex_);
    const unsigned int id_before = obj.id;
    for (int attempt = 1; attempt <= kStoreAttempts; ++attempt) {
        if (attempt > 1 && options_.retry_pause_ms > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(options_.retry_pause_ms * (attempt - 1)));
        const bool stored = Guarded(
            [&] { RunInTransaction(TxnKind::Write, [&](Connection& c) { c.persist(obj); }); },
            "SaveObject odb::exception:", "SaveObject std::exception:");
        if (stored) return obj.id;
        // Each later attempt must insert afresh, so whatever id persist may have written into obj
        // is put back first.
        obj.id = id_before;  // the insert was rolled back: its id does not exist
    }
    return 0;
}

template <class T>
void DatabaseHelper::UpdateObject(const boost::shared_ptr<T>& obj) {
    // A null pointer is logged only when log_database is set, and nothing is written.
    if (!obj) {
        if (log_database) std::cout << "UpdateObject " << "no object to update" << std::endl;
        return;
    }
    Guarded([&] { Run(TxnKind::Write, [&](Connection& c) { c.update(*obj); }); }, "UpdateObject ",
            "UpdateObject ");
}

// Any error goes only to Guarded; the caller gets no result and cannot learn whether a row was
// erased.
template <class T>
void DatabaseHelper::EraseObject(unsigned int id) {
    const std::string prefix = "EraseObject:" + std::to_string(id) + " odb::exception:";
    Guarded([&] { Run(TxnKind::Write, [&](Connection& c) { c.erase<T>(id); }); }, prefix, prefix);
}

template <class T>
boost::shared_ptr<T> DatabaseHelper::GetObject(unsigned int id) {
    // An empty pointer means either that no row has this id or that the read failed.
    boost::shared_ptr<T> found;
    const std::string prefix = "GetObject:" + std::to_string(id) + " odb::exception:";
    Guarded(
        [&] {
            Run(TxnKind::Read, [&](Connection& c) {
                auto result = c.query<T>(ColumnOf(&T::id) == id);
                auto row = boost::shared_ptr<T>(new T());
                if (result.next(*row)) found = row;
            });
        },
        prefix, prefix);
    return found;
}

// The templates are defined only in this file, so every persistent class used elsewhere needs its
// line below; a class left out fails when the program is linked.
#define TAV_STORE_GENERIC_OPERATIONS(T)                                                      \
    template std::vector<boost::shared_ptr<T>> DatabaseHelper::GetAllObjects<T>(int, int); \
    template unsigned int DatabaseHelper::SaveObject<T>(T&);                               \
    template void DatabaseHelper::UpdateObject<T>(const boost::shared_ptr<T>&);            \
    template void DatabaseHelper::EraseObject<T>(unsigned int);                            \
    template boost::shared_ptr<T> DatabaseHelper::GetObject<T>(unsigned int);

// The same twelve classes as PersistentClasses in store/mapping.h.
TAV_STORE_GENERIC_OPERATIONS(device)
TAV_STORE_GENERIC_OPERATIONS(config)
TAV_STORE_GENERIC_OPERATIONS(alert)
TAV_STORE_GENERIC_OPERATIONS(device_threshold)
TAV_STORE_GENERIC_OPERATIONS(device_history)
TAV_STORE_GENERIC_OPERATIONS(door_record)
TAV_STORE_GENERIC_OPERATIONS(jg_user)
TAV_STORE_GENERIC_OPERATIONS(door_user)
TAV_STORE_GENERIC_OPERATIONS(device_dynamic_config)
TAV_STORE_GENERIC_OPERATIONS(spdev_protocol)
TAV_STORE_GENERIC_OPERATIONS(network_sp)
TAV_STORE_GENERIC_OPERATIONS(alarmblockdescription)

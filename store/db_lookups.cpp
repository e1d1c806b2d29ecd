// Configuration keys, devices, per-type alert settings and dynamic rules.
#include "store/database_helper_impl.h"

using tav::store::ColumnOf;
using tav::store::Connection;
using tav::store::Query;

namespace {

// The first row the query returns, or an empty pointer.
template <class T>
boost::shared_ptr<T> FirstRow(Connection& c, const Query& q) {
    // No order is requested, so when several rows match, which one comes first is left to SQLite.
    auto result = c.query<T>(q);
    auto row = boost::shared_ptr<T>(new T());
    if (!result.next(*row)) return {};
    return row;
}

// Matches on key alone; the schema does not make keys unique, so FirstRow chooses among any
// duplicates.
Query ConfigKeyIs(const std::string& key) { return ColumnOf(&config::key) == key; }

// Both columns must match; the getter and the setter of thresholds use this one condition so that
// they address the same row.
Query DeviceTypeVarIs(const std::string& dev_type, const std::string& var_name) {
    return ColumnOf(&device_threshold::dev_type) == dev_type && ColumnOf(&device_threshold::var_name) == var_name;
}

}  // namespace

// Holds mutex_ throughout, so two calls for a new key run one after the other and the second finds
// the first one's row. The read transaction comes first so that the usual case, an existing key,
// never opens a write transaction. A missing key is stored and "" returned; a failure also returns
// "", so the two cannot be told apart.
std::string DatabaseHelper::GetConfigKey(const std::string& key) {
    std::string value;
    std::lock_guard<std::mutex> lock(mutex_);
    const bool ok = Guarded(
        [&] {
            boost::shared_ptr<config> row;
            RunInTransaction(TxnKind::Read, [&](Connection& c) { row = FirstRow<config>(c, ConfigKeyIs(key)); });
            if (row) {
                value = row->value;
                return;
            }
            // Missing: store it empty, looking again under the write lock so
            // that a row stored meanwhile is not doubled.
            RunInTransaction(TxnKind::Write, [&](Connection& c) {
                row = FirstRow<config>(c, ConfigKeyIs(key));
                if (row) {
                    value = row->value;
                    return;
                }
                // Only key is set on the new row; the caller receives "" for it.
                config fresh;
                fresh.key = key;
                c.persist(fresh);
                value.clear();
            });
        },
        "GetConfigKey: odb::exception", "GetConfigKey: std::exception");
    // A failure reported after value was filled, for example in the write step, still returns "".
    return ok ? value : std::string();
}

// Updates the first row with this key, or inserts one when there is none; other rows with the same
// key are left as they are. Unlike GetConfigKey it does not take mutex_. Returns Guarded's success
// flag.
bool DatabaseHelper::SetConfigKey(const std::string& key, const std::string& value) {
    return Guarded(
        [&] {
            Run(TxnKind::Write, [&](Connection& c) {
                auto row = FirstRow<config>(c, ConfigKeyIs(key));
                if (!row) {
                    config fresh;
                    fresh.key = key;
                    fresh.value = value;
                    c.persist(fresh);
                    return;
                }
                row->value = value;
                c.update(*row);
            });
        },
        "SetConfigKey: odb::exception", "SetConfigKey: odb::exception");
}

// Runs the same query as GetDevice; only the texts passed to Guarded differ. An empty pointer
// means no such device or a failed read.
boost::shared_ptr<device> DatabaseHelper::GetDeviceByDataId(unsigned int data_id) {
    boost::shared_ptr<device> found;
    const std::string prefix =
        "odb::Exception in DatabaseHelper data_id:" + std::to_string(data_id) + " GetDeviceByDataId:";
    Guarded(
        [&] {
            Run(TxnKind::Read,
                [&](Connection& c) { found = FirstRow<device>(c, ColumnOf(&device::data_id) == data_id); });
        },
        prefix, prefix);
    return found;
}

boost::shared_ptr<device> DatabaseHelper::GetDevice(unsigned int data_id) {
    boost::shared_ptr<device> found;
    Guarded(
        [&] {
            Run(TxnKind::Read,
                [&](Connection& c) { found = FirstRow<device>(c, ColumnOf(&device::data_id) == data_id); });
        },
        "GetDevice: std::exception", "GetDevice: std::exception");
    return found;
}

// Inserts without looking for a device with the same data_id, so two calls leave two rows, and
// GetDeviceByDataId then returns whichever SQLite yields first. threshold_setting is not set here.
// Returns Guarded's success flag.
bool DatabaseHelper::AddDevice(unsigned int data_id, int dev_type, int port, const std::string& model,
                               const std::string& extra_para) {
    return Guarded(
        [&] {
            Run(TxnKind::Write, [&](Connection& c) {
                device row;
                row.data_id = data_id;
                row.dev_type = dev_type;
                row.port = port;
                row.model = model;
                row.extra_para = extra_para;
                c.persist(row);
            });
        },
        "AddDevice: odb::exception", "AddDevice: odb::exception");
}

// Deletes every device that has both this dev_type and this port, whatever its data_id.
void DatabaseHelper::RemoveDeviceTypePort(int dev_type, int port) {
    Guarded(
        [&] {
            Run(TxnKind::Write, [&](Connection& c) {
                c.erase_query<device>(ColumnOf(&device::dev_type) == dev_type && ColumnOf(&device::port) == port);
            });
        },
        "RemoveDeviceTypePort: std::exception", "RemoveDeviceTypePort: std::exception");
}

// Deletes every device whose data_id is not among keep_data_ids, so only the listed devices
// remain.
void DatabaseHelper::RemoveDeviceNotInRange(const std::vector<unsigned int>& keep_data_ids) {
    Guarded(
        [&] {
            Run(TxnKind::Write,
                [&](Connection& c) { c.erase_query<device>(!ColumnOf(&device::data_id).in(keep_data_ids)); });
        },
        "RemoveDeviceNotInRange: std::exception", "RemoveDeviceNotInRange: std::exception");
}

// All threshold rows of one device type, one for each var_name written by
// SetDeviceTypeVarThreshold.
std::vector<boost::shared_ptr<device_threshold>> DatabaseHelper::GetGlobalDeviceTypeThreshold(
    const std::string& dev_type) {
    std::vector<boost::shared_ptr<device_threshold>> rows;
    const std::string prefix = "GetGlobalDeviceTypeThreshold: dev_type:" + dev_type + " odb::exception:{}";
    const bool ok = Guarded(
        [&] {
            Run(TxnKind::Read, [&](Connection& c) {
                auto result = c.query<device_threshold>(ColumnOf(&device_threshold::dev_type) == dev_type);
                rows = ReadAll<device_threshold>(result, "GetGlobalDeviceTypeThreshold");
            });
        },
        prefix, prefix);
    // When Guarded reports failure after rows was filled, for example while ending the
    // transaction, the caller gets nothing instead of the rows of a failed read.
    if (!ok) rows.clear();
    return rows;
}

boost::shared_ptr<device_threshold> DatabaseHelper::GetDeviceTypeThresholdVar(const std::string& dev_type,
                                                                              const std::string& var_name) {
    boost::shared_ptr<device_threshold> found;
    const std::string prefix = "GetDeviceTypeThresholdVar: dev_type:" + dev_type + " odb::exception:{}";
    Guarded(
        [&] {
            Run(TxnKind::Read,
                [&](Connection& c) { found = FirstRow<device_threshold>(c, DeviceTypeVarIs(dev_type, var_name)); });
        },
        prefix, prefix);
    return found;
}

// Upsert on (dev_type, var_name) inside one write transaction: an existing row has its setting
// overwritten, otherwise a new row is inserted. Returns the row as written, or an empty pointer on
// failure.
boost::shared_ptr<device_threshold> DatabaseHelper::SetDeviceTypeVarThreshold(const std::string& dev_type,
                                                                              const std::string& var_name,
                                                                              const std::string& setting) {
    boost::shared_ptr<device_threshold> stored;
    const std::string prefix = "SetDeviceTypeVarThreshold: dev_type:" + dev_type + " odb::exception:{}";
    const bool ok = Guarded(
        [&] {
            Run(TxnKind::Write, [&](Connection& c) {
                auto row = FirstRow<device_threshold>(c, DeviceTypeVarIs(dev_type, var_name));
                if (!row) {
                    row = boost::shared_ptr<device_threshold>(new device_threshold());
                    row->dev_type = dev_type;
                    row->var_name = var_name;
                    row->setting = setting;
                    c.persist(*row);
                } else {
                    row->setting = setting;
                    c.update(*row);
                }
                stored = row;
            });
        },
        prefix, prefix);
    // stored may already point at the row when a later step fails, so ok alone decides what is
    // returned.
    return ok ? stored : boost::shared_ptr<device_threshold>();
}

// Every dynamic rule stored for one data_id, in no requested order; cleared on failure for the
// same reason as the device-type thresholds.
std::vector<boost::shared_ptr<device_dynamic_config>> DatabaseHelper::GetDeviceDynamicConfig(
    unsigned int data_id) {
    std::vector<boost::shared_ptr<device_dynamic_config>> rows;
    const std::string prefix =
        "odb::Exception in DatabaseHelper data_id:" + std::to_string(data_id) + " GetDeviceDynamicConfig:";
    const bool ok = Guarded(
        [&] {
            Run(TxnKind::Read, [&](Connection& c) {
                auto result = c.query<device_dynamic_config>(ColumnOf(&device_dynamic_config::data_id) == data_id);
                rows = ReadAll<device_dynamic_config>(result, "GetDeviceDynamicConfig");
            });
        },
        prefix, prefix);
    if (!ok) rows.clear();
    return rows;
}

// Configuration keys, devices, per-type alert settings and dynamic rules.
#include "temp_database.h"
#include "support/settings_override.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// Each test runs the helper on a fresh temporary database and checks the rows it leaves, using raw
// SQL.
class Lookups : public TempDatabase {
protected:
    // Adds a raw device row with extra_para '{}' and an empty threshold_setting.
    void AddDeviceRow(unsigned data_id, int dev_type, int port, const std::string& model = "m") {
        Exec("INSERT INTO device (data_id, dev_type, port, model, extra_para, threshold_setting) VALUES (" +
             std::to_string(data_id) + ", " + std::to_string(dev_type) + ", " + std::to_string(port) + ", '" + model +
             "', '{}', '')");
    }
    // Returns the data ids as text, in row order.
    std::vector<std::string> DeviceDataIds() {
        return tavtest::QueryColumn(path_, "SELECT data_id FROM device ORDER BY id");
    }

    DatabaseHelper db_{Options()};
};

// Reading a key that has no row inserts that key with an empty value and returns "".
TEST_F(Lookups, MissingConfigKeyIsStoredEmpty) {
    EXPECT_EQ(db_.GetConfigKey("device_no"), "");
    // "1|" means one row whose value is the empty string.
    EXPECT_EQ(Text("SELECT count(*) || '|' || max(value) FROM config WHERE key = 'device_no'"), "1|");
    EXPECT_EQ(db_.GetConfigKey("device_no"), "");
    // The second read found the row, so the count stays at 1.
    EXPECT_EQ(Count("config"), 1);  // the second read found the row

    // Keys compare exactly, case included.
    Exec("INSERT INTO config (key, value) VALUES ('b_mode', 'telecom')");
    EXPECT_EQ(db_.GetConfigKey("b_mode"), "telecom");
    // "B_MODE" matches no row, so it gets its own empty row. That makes 3 rows: device_no, b_mode
    // and B_MODE.
    EXPECT_EQ(db_.GetConfigKey("B_MODE"), "");
    EXPECT_EQ(Count("config"), 3);
}

// With two rows for one key, both the read and the write act on the row with the lower id, and the
// other row is left alone.
TEST_F(Lookups, FirstOfTwoConfigRowsIsReadAndSet) {
    Exec("INSERT INTO config (key, value) VALUES ('sp1', '9600'), ('sp1', '4800')");
    EXPECT_EQ(db_.GetConfigKey("sp1"), "9600");
    EXPECT_TRUE(db_.SetConfigKey("sp1", "auto"));
    EXPECT_EQ(tavtest::QueryColumn(path_, "SELECT value FROM config ORDER BY id"),
              (std::vector<std::string>{"auto", "4800"}));

    // Setting a key that has no row inserts it, so there are 3 rows.
    EXPECT_TRUE(db_.SetConfigKey("new", "v"));  // a missing key is stored
    EXPECT_EQ(db_.GetConfigKey("new"), "v");
    EXPECT_EQ(Count("config"), 3);
}

// Two rows share a data id above 2^31. Both lookups return the first inserted row, "first", which
// has the lower id.
TEST_F(Lookups, DevicesByDataId) {
    AddDeviceRow(4000000000u, 3, 2, "first");
    AddDeviceRow(4000000000u, 4, 5, "second");
    auto d = db_.GetDeviceByDataId(4000000000u);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->model, "first");
    EXPECT_EQ(d->extra_para, "{}");
    auto same = db_.GetDevice(4000000000u);
    ASSERT_TRUE(same);
    EXPECT_EQ(same->id, d->id);

    CaptureStdout();
    // An unknown data id gives an empty pointer, not an error message.
    EXPECT_FALSE(db_.GetDeviceByDataId(7));  // unknown: empty, and nothing printed
    EXPECT_FALSE(db_.GetDevice(7));
    EXPECT_EQ(GetCapturedStdout(), "");
}

// AddDevice always inserts, even for a repeated data id, type and port. threshold_setting is
// stored as empty text rather than NULL ("text0"). The Text query reads the first row.
TEST_F(Lookups, AddAndRemoveDevices) {
    EXPECT_TRUE(db_.AddDevice(10, 1, 1, "a", "{\"x\":1}"));
    EXPECT_TRUE(db_.AddDevice(10, 1, 1, "a", "{}"));  // no existing row is looked for
    EXPECT_TRUE(db_.AddDevice(20, 1, 2, "b", ""));
    EXPECT_TRUE(db_.AddDevice(30, 2, 1, "c", ""));
    EXPECT_EQ(Text("SELECT extra_para || '|' || typeof(threshold_setting) || length(threshold_setting) FROM device"),
              "{\"x\":1}|text0");

    // Removes every row whose type and port both match.
    db_.RemoveDeviceTypePort(1, 1);  // both rows of type 1 on port 1
    EXPECT_EQ(DeviceDataIds(), (std::vector<std::string>{"20", "30"}));
    db_.RemoveDeviceTypePort(9, 9);  // nothing matches: nothing happens
    EXPECT_EQ(Count("device"), 2);

    AddDeviceRow(40, 1, 1);
    // Keeps only rows whose data id is in the list: 30 goes, and 99 has no row, so it changes
    // nothing.
    db_.RemoveDeviceNotInRange({20, 40, 99});
    EXPECT_EQ(DeviceDataIds(), (std::vector<std::string>{"20", "40"}));
    // An empty list keeps nothing, so every row goes.
    db_.RemoveDeviceNotInRange({});  // no data id is in an empty list
    EXPECT_EQ(Count("device"), 0);
}

TEST_F(Lookups, DeviceTypeThresholds) {
    Exec("INSERT INTO device_threshold (dev_type, var_name, setting) VALUES"
         " ('ups', 'volt', '[1]'), ('ups', 'amp', '[2]'), ('UPS', 'volt', '[3]'), ('ac', 'volt', '[4]')");
    // dev_type is compared with case: "ups" matches 2 rows and leaves out "UPS".
    EXPECT_EQ(db_.GetGlobalDeviceTypeThreshold("ups").size(), 2u);
    EXPECT_TRUE(db_.GetGlobalDeviceTypeThreshold("none").empty());
    auto v = db_.GetDeviceTypeThresholdVar("UPS", "volt");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->setting, "[3]");
    EXPECT_FALSE(db_.GetDeviceTypeThresholdVar("ups", "temp"));

    // Insert-or-update: a new pair gets a row and its id, an existing pair keeps its row.
    auto fresh = db_.SetDeviceTypeVarThreshold("ups", "temp", "[5]");
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->id, 5u);
    EXPECT_EQ(fresh->setting, "[5]");
    auto changed = db_.SetDeviceTypeVarThreshold("ups", "volt", "[{\"level\":1}]");
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->id, 1u);
    EXPECT_EQ(changed->setting, "[{\"level\":1}]");
    EXPECT_EQ(Text("SELECT setting FROM device_threshold WHERE id = 1"), "[{\"level\":1}]");
    // 4 original rows plus the one insert make 5; the update added none.
    EXPECT_EQ(Count("device_threshold"), 5);
}

TEST_F(Lookups, DynamicRulesOfADevice) {
    Exec("INSERT INTO device_dynamic_config (data_id, dc_name, dc_script, dc_config, ac_config) VALUES"
         " (5, 'a', 's1', '{}', '{}'), (6, 'b', 's2', '', ''), (5, 'c', 's3', '[]', '')");
    // Only data id 5's two rules come back, in insertion order.
    auto rules = db_.GetDeviceDynamicConfig(5);
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_EQ(rules[0]->dc_name, "a");
    EXPECT_EQ(rules[1]->dc_config, "[]");
    EXPECT_TRUE(db_.GetDeviceDynamicConfig(7).empty());
}

// Every lookup's message with its exact prefix when the file is missing;
// each yields its empty result.
TEST_F(Lookups, MissingFileMessages) {
    tavtest::TempDir empty("tav-store-nofile");
    DatabaseHelperOptions o = Options();
    o.path = empty / "TAVDevice.db";
    DatabaseHelper db(o);
    const std::string lib = "unable to open database file\n";

    CaptureStdout();
    EXPECT_EQ(db.GetConfigKey("b_mode"), "");
    EXPECT_FALSE(db.SetConfigKey("b_mode", "x"));
    EXPECT_FALSE(db.GetDeviceByDataId(3));
    EXPECT_FALSE(db.GetDevice(3));
    EXPECT_FALSE(db.AddDevice(1, 1, 1, "", ""));
    db.RemoveDeviceTypePort(1, 1);
    db.RemoveDeviceNotInRange({1});
    EXPECT_TRUE(db.GetGlobalDeviceTypeThreshold("ups").empty());
    EXPECT_FALSE(db.GetDeviceTypeThresholdVar("ups", "v"));
    EXPECT_FALSE(db.SetDeviceTypeVarThreshold("ups", "v", "[]"));
    EXPECT_TRUE(db.GetDeviceDynamicConfig(4).empty());
    const std::string out = GetCapturedStdout();

    // The prefixes differ in their words and separators, and two of them carry the data id. The
    // expected text must therefore match every character in call order.
    const std::string expected = "GetConfigKey: odb::exception" + lib + "SetConfigKey: odb::exception" + lib +
                                 "odb::Exception in DatabaseHelper data_id:3 GetDeviceByDataId:" + lib +
                                 "GetDevice: std::exception" + lib + "AddDevice: odb::exception" + lib +
                                 "RemoveDeviceTypePort: std::exception" + lib +
                                 "RemoveDeviceNotInRange: std::exception" + lib +
                                 "GetGlobalDeviceTypeThreshold: dev_type:ups odb::exception:{}" + lib +
                                 "GetDeviceTypeThresholdVar: dev_type:ups odb::exception:{}" + lib +
                                 "SetDeviceTypeVarThreshold: dev_type:ups odb::exception:{}" + lib +
                                 "odb::Exception in DatabaseHelper data_id:4 GetDeviceDynamicConfig:" + lib;
    EXPECT_EQ(out, expected);

    // With logging off, even this message goes unprinted.
    settings_.Set(log_database, 0);
    CaptureStdout();
    EXPECT_EQ(db.GetConfigKey("b_mode"), "");
    EXPECT_EQ(GetCapturedStdout(), "");
}

}  // namespace

// How each persistent class and view maps onto SQLite.
//
// Every class lists its members once, in column order, with the column name
// and its SQL type; the statement texts, the schema text, binding and
// loading and the query columns are all derived from that one list, so a
// column can only be spelled in one place.
#pragma once

#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>

#include "store/persistent.h"

namespace tav::store {

// One member of class C of type M, stored in column `name` of SQL type
// `sql_type` (views have no SQL types).
template <class C, class M>
struct Member {
    using class_type = C;
    using member_type = M;
    // The column name in statements and the schema; for a view, the name of the selected column at
    // this position.
    const char* name;
    // Pointer to the member that binding writes from and loading reads into.
    M C::*ptr;
    // Column definition used in the schema text; left null for view columns, which pass no third
    // argument to Col.
    const char* sql_type;
};

// Deduces C and M from the member pointer, so the entries of a members list need no template
// arguments.
template <class C, class M>
constexpr Member<C, M> Col(const char* name, M C::*ptr, const char* sql_type = nullptr) {
    return Member<C, M>{name, ptr, sql_type};
}

// Specialised below for every persistent class (with `table`) and view
// (with `select_text`).
template <class T>
struct Mapping;

// Every table's first column: SQLite assigns the id on insert, and AUTOINCREMENT never reuses an
// id, so a higher id always means a later insert.
inline constexpr char kIdType[] = "INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT";
// NOT NULL types: each insert and update has to bind a value for these columns.
inline constexpr char kInt[] = "INTEGER NOT NULL";
inline constexpr char kText[] = "TEXT NOT NULL";
inline constexpr char kBlob[] = "BLOB NOT NULL";
// The only nullable type: times are stored as text, and a not_a_date_time value as NULL.
inline constexpr char kTime[] = "DATETIME NULL";

// The id must stay first in every members list, because ForEachDataMember skips the first entry to
// reach the columns other than the id.
template <>
struct Mapping<device> {
    static constexpr bool is_view = false;
    static constexpr const char* table = "device";
    // The list is a constexpr tuple, fixed at compile time and walked by ForEachMember and
    // ForEachDataMember.
    static constexpr auto members = std::make_tuple(
        Col("id", &device::id, kIdType), Col("data_id", &device::data_id, kInt),
        Col("dev_type", &device::dev_type, kInt), Col("port", &device::port, kInt),
        Col("model", &device::model, "varchar(30) NOT NULL"),
        Col("extra_para", &device::extra_para, "varchar(500) NOT NULL"),
        Col("threshold_setting", &device::threshold_setting, kText));
};

template <>
struct Mapping<config> {
    static constexpr bool is_view = false;
    static constexpr const char* table = "config";
    static constexpr auto members = std::make_tuple(
        Col("id", &config::id, kIdType), Col("key", &config::key, "varchar(30) NOT NULL"),
        Col("value", &config::value, "varchar(500) NOT NULL"));
};

// Both time columns use kTime, so an alert may have no restore time stored yet.
template <>
struct Mapping<alert> {
    static constexpr bool is_view = false;
    static constexpr const char* table = "alert";
    static constexpr auto members = std::make_tuple(
        Col("id", &alert::id, kIdType), Col("data_id", &alert::data_id, kInt),
        Col("level", &alert::level, kInt),
        Col("signal_name", &alert::signal_name, "varchar(50) NOT NULL"),
        Col("signal_id", &alert::signal_id, "varchar(20) NOT NULL"),
        Col("subject", &alert::subject, "varchar(500) NOT NULL"),
        Col("signal_index", &alert::signal_index, kInt), Col("status", &alert::status, kInt),
        Col("end_status", &alert::end_status, kInt),
        Col("added_datetime", &alert::added_datetime, kTime),
        Col("restore_datetime", &alert::restore_datetime, kTime));
};

// Nothing here makes (dev_type, var_name) unique; SetDeviceTypeVarThreshold looks the pair up
// before it inserts.
template <>
struct Mapping<device_threshold> {
    static constexpr bool is_view = false;
    static constexpr const char* table = "device_threshold";
    static constexpr auto members = std::make_tuple(
        Col("id", &device_threshold::id, kIdType),
        Col("dev_type", &device_threshold::dev_type, "varchar(20) NOT NULL"),
        Col("var_name", &device_threshold::var_name, "varchar(20) NOT NULL"),
        Col("setting", &device_threshold::setting, "varchar(1000) NOT NULL"));
};

// original_data is the only BLOB column in the schema.
template <>
struct Mapping<device_history> {
    static constexpr bool is_view = false;
    static constexpr const char* table = "device_history";
    static constexpr auto members = std::make_tuple(
        Col("id", &device_history::id, kIdType), Col("data_id", &device_history::data_id, kInt),
        Col("original_data", &device_history::original_data, kBlob),
        Col("added_datetime", &device_history::added_datetime, kTime));
};

// action and desc are compared as exact texts by GetDoorOpenStatus.
template <>
struct Mapping<door_record> {
    static constexpr bool is_view = false;
    static constexpr const char* table = "door_record";
    static constexpr auto members = std::make_tuple(
        Col("id", &door_record::id, kIdType), Col("data_id", &door_record::data_id, kInt),
        Col("user_id", &door_record::user_id, kInt),
        Col("card_no", &door_record::card_no, "varchar(15) NOT NULL"),
        Col("action", &door_record::action, "varchar(30) NOT NULL"),
        Col("desc", &door_record::desc, "varchar(200) NOT NULL"),
        Col("added_datetime", &door_record::added_datetime, kTime));
};

// The class is jg_user, but its table is "user"; door_user_view's join and SourceName both use
// "user".
template <>
struct Mapping<jg_user> {
    static constexpr bool is_view = false;
    static constexpr const char* table = "user";
    static constexpr auto members = std::make_tuple(
        Col("id", &jg_user::id, kIdType), Col("card_no", &jg_user::card_no, kText),
        Col("username", &jg_user::username, kText), Col("full_name", &jg_user::full_name, kText));
};

// GetDoorUser filters on data_id, card_control and status of this table, taking card_no from the
// joined user table.
template <>
struct Mapping<door_user> {
    static constexpr bool is_view = false;
    static constexpr const char* table = "door_user";
    static constexpr auto members = std::make_tuple(
        Col("id", &door_user::id, kIdType), Col("data_id", &door_user::data_id, kInt),
        Col("user_id", &door_user::user_id, kInt),
        Col("status", &door_user::status, "varchar(10) NOT NULL"),
        Col("down_datetime", &door_user::down_datetime, kTime),
        Col("expire_date", &door_user::expire_date, kTime),
        Col("card_control", &door_user::card_control, kInt));
};

template <>
struct Mapping<device_dynamic_config> {
    static constexpr bool is_view = false;
    static constexpr const char* table = "device_dynamic_config";
    static constexpr auto members = std::make_tuple(
        Col("id", &device_dynamic_config::id, kIdType),
        Col("data_id", &device_dynamic_config::data_id, kInt),
        Col("dc_name", &device_dynamic_config::dc_name, "varchar(30) NOT NULL"),
        Col("dc_script", &device_dynamic_config::dc_script, "varchar(500) NOT NULL"),
        Col("dc_config", &device_dynamic_config::dc_config, kText),
        Col("ac_config", &device_dynamic_config::ac_config, kText));
};

template <>
struct Mapping<spdev_protocol> {
    static constexpr bool is_view = false;
    static constexpr const char* table = "spdev_protocol";
    static constexpr auto members = std::make_tuple(
        Col("id", &spdev_protocol::id, kIdType), Col("dev_type", &spdev_protocol::dev_type, kInt),
        Col("category", &spdev_protocol::category, "varchar(30) NOT NULL"),
        Col("driver", &spdev_protocol::driver, "varchar(30) NOT NULL"),
        Col("active", &spdev_protocol::active, kInt),
        Col("alert_active", &spdev_protocol::alert_active, kInt));
};

template <>
struct Mapping<network_sp> {
    static constexpr bool is_view = false;
    static constexpr const char* table = "network_sp";
    static constexpr auto members =
        std::make_tuple(Col("id", &network_sp::id, kIdType),
                        Col("ip", &network_sp::ip, "varchar(32) NOT NULL"),
                        Col("port", &network_sp::port, kInt));
};

template <>
struct Mapping<alarmblockdescription> {
    static constexpr bool is_view = false;
    static constexpr const char* table = "alarmblockdescription";
    static constexpr auto members = std::make_tuple(
        Col("id", &alarmblockdescription::id, kIdType),
        Col("data_id", &alarmblockdescription::data_id, kInt),
        Col("var_name", &alarmblockdescription::var_name, "varchar(30) NOT NULL"));
};

// ---- views: the select text, then each result column in select order ----

template <>
struct Mapping<door_user_view> {
    // Views are only read: they give select_text instead of table, and their members carry no SQL
    // types.
    static constexpr bool is_view = true;
    static constexpr const char* name = "door_user_view";
    // The join is an inner one, so a door_user whose user_id has no row in user never appears in
    // the view, and GetDoorUser never returns it.
    static constexpr const char* select_text =
        "SELECT \"door_user\".\"id\", \"door_user\".\"user_id\", \"user\".\"card_no\", "
        "\"door_user\".\"status\", \"door_user\".\"expire_date\" FROM \"door_user\" "
        "INNER JOIN \"user\" ON \"user\".\"id\" = \"door_user\".\"user_id\"";
    // id here is the door_user row's id, not the user's; the user's id is in user_id.
    static constexpr auto members = std::make_tuple(
        Col("id", &door_user_view::id), Col("user_id", &door_user_view::user_id),
        Col("card_no", &door_user_view::card_no), Col("status", &door_user_view::status),
        Col("expire_date", &door_user_view::expire_date));
};

template <>
struct Mapping<alert_count> {
    static constexpr bool is_view = true;
    static constexpr const char* name = "alert_count";
    // Yields a single row with a single column, the number of alert rows.
    static constexpr const char* select_text = "SELECT count(\"alert\".\"id\") FROM \"alert\"";
    static constexpr auto members = std::make_tuple(Col("count", &alert_count::count));
};

template <>
struct Mapping<device_history_count> {
    static constexpr bool is_view = true;
    static constexpr const char* name = "device_history_count";
    static constexpr const char* select_text =
        "SELECT count(\"device_history\".\"id\") FROM \"device_history\"";
    static constexpr auto members = std::make_tuple(Col("count", &device_history_count::count));
};

// Calls f(member) for every member of T, in column order.
template <class T, class F>
void ForEachMember(F&& f) {
    // A fold over the comma operator runs the calls left to right, which is column order.
    std::apply([&](const auto&... m) { (f(m), ...); }, Mapping<T>::members);
}

// Each index is shifted by one, so the sequence 0 to n-2 visits tuple entries 1 to n-1.
template <class T, class F, std::size_t... I>
void ForEachMemberAfterId(F&& f, std::index_sequence<I...>) {
    (f(std::get<I + 1>(Mapping<T>::members)), ...);
}

// Calls f(member) for every member of T but the leading id.
template <class T, class F>
void ForEachDataMember(F&& f) {
    // n counts every member, the id included; for a one-column view such as alert_count, n - 1 is
    // 0 and f is never called.
    constexpr std::size_t n = std::tuple_size_v<std::decay_t<decltype(Mapping<T>::members)>>;
    ForEachMemberAfterId<T>(f, std::make_index_sequence<n - 1>());
}

// The name a message uses for T: its table, or the view's own name.
template <class T>
constexpr const char* SourceName() {
    // With if constexpr only the matching branch is instantiated, so a view needs no table and a
    // table needs no name.
    if constexpr (Mapping<T>::is_view)
        return Mapping<T>::name;
    else
        return Mapping<T>::table;
}

// The twelve persistent classes, in schema order.
using PersistentClasses =
    std::tuple<device, config, alert, device_threshold, device_history, door_record, jg_user,
               door_user, device_dynamic_config, spdev_protocol, network_sp, alarmblockdescription>;

}  // namespace tav::store

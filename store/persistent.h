// The persistent classes of TAVDevice.db: one plain class per table, plus the
// three read-only views.
//
// Members are named after their columns and listed in column order; `id`
// always comes first and is assigned by the database when the object is
// first stored. Integers that refer to other tables (data_id, user_id) are
// plain numbers, matched by convention only.
//
// Members the writers always set before storing start at zero rather than
// holding whatever the memory had; `original_data` in particular starts
// zeroed so that a history row never carries stray bytes.
#pragma once

#include <string>

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/optional.hpp>

// A time that may be absent: none is the column's NULL.
using nullable_ptime = boost::optional<boost::posix_time::ptime>;

// Size of device_history.original_data: every row stores all of it.
constexpr unsigned int kOriginalDataSize = 32768;

struct device {
    unsigned int id = 0;
    unsigned int data_id = 0;
    int dev_type = 0;
    int port = 0;
    std::string model;
    std::string extra_para;         // JSON text or a plain number
    std::string threshold_setting;  // JSON text: variable name -> rules
};

struct config {
    unsigned int id = 0;
    std::string key;
    std::string value;
};

struct alert {
    unsigned int id = 0;
    unsigned int data_id = 0;
    int level = 0;
    std::string signal_name;
    std::string signal_id;
    std::string subject;
    int signal_index = 1;
    int status = 0;
    int end_status = 0;
    nullable_ptime added_datetime;
    nullable_ptime restore_datetime;
};

struct device_threshold {
    unsigned int id = 0;
    std::string dev_type;  // text here, unlike device.dev_type
    std::string var_name;
    std::string setting;   // JSON array of rules
};

struct device_history {
    unsigned int id = 0;
    unsigned int data_id = 0;
    unsigned char original_data[kOriginalDataSize] = {};
    boost::posix_time::ptime added_datetime;  // not_a_date_time until set
};

struct door_record {
    unsigned int id = 0;
    unsigned int data_id = 0;
    unsigned int user_id = 0;
    std::string card_no;
    std::string action;
    std::string desc;
    boost::posix_time::ptime added_datetime;  // not_a_date_time until set
};

// Table "user".
struct jg_user {
    unsigned int id = 0;
    std::string card_no;
    std::string username;
    std::string full_name;
};

struct door_user {
    unsigned int id = 0;
    unsigned int data_id = 0;
    int user_id = 0;  // signed, unlike door_record.user_id
    std::string status;
    nullable_ptime down_datetime;
    boost::posix_time::ptime expire_date;  // not_a_date_time until set
    signed char card_control = 0;
};

struct device_dynamic_config {
    unsigned int id = 0;
    unsigned int data_id = 0;
    std::string dc_name;
    std::string dc_script;
    std::string dc_config;
    std::string ac_config;
};

struct spdev_protocol {
    unsigned int id = 0;
    int dev_type = 0;
    std::string category;
    std::string driver;
    bool active = false;
    bool alert_active = false;
};

struct network_sp {
    unsigned int id = 0;
    std::string ip;
    int port = 0;
};

struct alarmblockdescription {
    unsigned int id = 0;
    unsigned int data_id = 0;
    std::string var_name;
};

// ---- views: results of one fixed query; no table and no id of their own ----

// door_user joined with "user" on the user's id.
struct door_user_view {
    unsigned int id = 0;  // the door_user id
    int user_id = 0;
    std::string card_no;  // from "user"
    std::string status;
    boost::posix_time::ptime expire_date;
};

struct alert_count {
    unsigned int count = 0;
};

struct device_history_count {
    unsigned int count = 0;
};

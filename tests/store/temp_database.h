// A fresh TAVDevice.db in a temporary directory for each test, with
// log_database switched on so that failures print.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "settings/settings.h"
#include "store/database_helper.h"
#include "support/store_fixture.h"
#include "support/test_support.h"
#include "support/settings_override.h"

class TempDatabase : public ::testing::Test {
protected:
    tavtest::SettingOverrides settings_;  // options this test set, put back after it
    void SetUp() override {
        tavtest::MakeDatabase(path_);
        settings_.Set(log_database, 1);
    }
    void TearDown() override { log_database = 0; }

    // Options for a helper on this test's file; short waits keep the
    // failure paths fast.
    DatabaseHelperOptions Options(int busy_timeout_ms = 2000) const {
        DatabaseHelperOptions o;
        o.path = path_;
        o.busy_timeout_ms = busy_timeout_ms;
        o.retry_pause_ms = 10;
        return o;
    }

    void Exec(const std::string& sql) const { tavtest::ExecSql(path_, sql); }
    std::string Text(const std::string& sql) const { return tavtest::QueryText(path_, sql); }
    int Count(const std::string& table) const {
        return std::stoi(Text("SELECT count(*) FROM \"" + table + "\""));
    }

    tavtest::TempDir dir_{"tav-store"};
    const std::string path_ = dir_ / "TAVDevice.db";
};

// Counts the non-overlapping occurrences of `needle` in `text`.
inline int Occurrences(const std::string& text, const std::string& needle) {
    int n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
        ++n;
    return n;
}

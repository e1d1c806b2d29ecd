// Internals shared by the files that implement DatabaseHelper's operations.
#pragma once

#include <iostream>

#include "settings/settings.h"
#include "store/connection.h"
#include "store/database_helper.h"

template <class T, class R>
std::vector<boost::shared_ptr<T>> DatabaseHelper::ReadAll(R& result, const char* operation) {
    std::vector<boost::shared_ptr<T>> rows;
    for (;;) {
        auto row = boost::shared_ptr<T>(new T());
        try {
            if (!result.next(*row)) break;
        } catch (const tav::store::bad_time_text& e) {
            // Rows of other programs may hold times that do not read; one
            // such row must not hide the others.
            if (log_database) std::cout << operation << ": row left out: " << e.what() << std::endl;
            continue;
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

// Errors of the persistence layer.
//
// `tav::store::exception` is the root of every error the mapping raises
// itself or passes on from SQLite; the operations of DatabaseHelper report
// it as "odb::exception". A stored time text that does not read is a plain
// std::exception (bad_time_text), reported as "std::exception".
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace tav::store {

class exception : public std::exception {
public:
    explicit exception(std::string what) : what_(std::move(what)) {}
    const char* what() const noexcept override { return what_.c_str(); }

private:
    std::string what_;
};

// An insert refused by the database.
class object_already_persistent : public exception {
public:
    object_already_persistent() : exception("object already persistent") {}
};

// An update that changed no row, or an erase by id that did not erase
// exactly one row.
class object_not_persistent : public exception {
public:
    object_not_persistent() : exception("object not persistent") {}
};

// A query result holds no count of its rows.
class result_not_cached : public exception {
public:
    result_not_cached() : exception("query result is not cached") {}
};

// A time holding +infinity or -infinity cannot be stored.
class special_value : public exception {
public:
    special_value() : exception("special value") {}
};

// An error of SQLite itself: missing file, table or column, a busy or
// locked database, a failed write. what() is SQLite's own text.
class database_error : public exception {
public:
    database_error(const std::string& what, int code, int extended_code)
        : exception(what), code_(code), extended_code_(extended_code) {}
    int code() const { return code_; }
    int extended_code() const { return extended_code_; }

private:
    int code_;
    int extended_code_;
};

// The database file does not exist (nor, perhaps, its directory): the
// connection could not open it because it is not there, as opposed to a file
// that is there but cannot be opened or read. what() and the codes are
// SQLite's, as for any database_error.
class database_missing : public database_error {
public:
    using database_error::database_error;
};

// A stored time text that the date-time parser cannot read (written by
// another program: a date without time, a month out of range, a number).
class bad_time_text : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace tav::store

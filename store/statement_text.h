// The SQL texts of each persistent class, derived from its member list.
// Only names from the mapping ever enter them; values are always "?".
#pragma once

#include <string>

#include "store/mapping.h"

namespace tav::store {

namespace detail {

inline std::string Quote(const char* name) { return std::string("\"") + name + "\""; }

template <class T>
std::string ColumnList(bool qualified) {
    std::string list;
    ForEachMember<T>([&](const auto& m) {
        if (!list.empty()) list += ", ";
        if (qualified) list += Quote(Mapping<T>::table) + ".";
        list += Quote(m.name);
    });
    return list;
}

}  // namespace detail

// SELECT of every column (or the view's query), without condition.
template <class T>
const std::string& SelectText() {
    static const std::string text = [] {
        if constexpr (Mapping<T>::is_view)
            return std::string(Mapping<T>::select_text);
        else
            return "SELECT " + detail::ColumnList<T>(true) + " FROM " + detail::Quote(Mapping<T>::table);
    }();
    return text;
}

// INSERT INTO "t" ("id", ...) VALUES (?, ...): the id is bound as NULL.
template <class T>
const std::string& InsertText() {
    static const std::string text = [] {
        std::string marks;
        ForEachMember<T>([&](const auto&) { marks += marks.empty() ? "?" : ", ?"; });
        return "INSERT INTO " + detail::Quote(Mapping<T>::table) + " (" + detail::ColumnList<T>(false) +
               ") VALUES (" + marks + ")";
    }();
    return text;
}

template <class T>
const std::string& FindText() {
    static const std::string text = SelectText<T>() + " WHERE " + detail::Quote(Mapping<T>::table) +
                                    ".\"id\"=?";
    return text;
}

// UPDATE "t" SET "a"=?, ... WHERE "id"=?: every member but the id, then the id.
template <class T>
const std::string& UpdateText() {
    static const std::string text = [] {
        std::string sets;
        ForEachDataMember<T>([&](const auto& m) {
            if (!sets.empty()) sets += ", ";
            sets += detail::Quote(m.name) + "=?";
        });
        return "UPDATE " + detail::Quote(Mapping<T>::table) + " SET " + sets + " WHERE \"id\"=?";
    }();
    return text;
}

template <class T>
const std::string& EraseText() {
    static const std::string text = "DELETE FROM " + detail::Quote(Mapping<T>::table) + " WHERE \"id\"=?";
    return text;
}

template <class T>
const std::string& EraseQueryText() {
    static const std::string text = "DELETE FROM " + detail::Quote(Mapping<T>::table);
    return text;
}

// CREATE TABLE "t" (\n  "id" ...,\n  "a" ...): one line per column.
template <class T>
std::string CreateTableText() {
    std::string text = "CREATE TABLE " + detail::Quote(Mapping<T>::table) + " (";
    bool first = true;
    ForEachMember<T>([&](const auto& m) {
        text += first ? "\n  " : ",\n  ";
        first = false;
        text += detail::Quote(m.name) + " " + m.sql_type;
    });
    return text + ")";
}

template <class T>
std::string DropTableText() {
    return "DROP TABLE IF EXISTS " + detail::Quote(Mapping<T>::table);
}

}  // namespace tav::store

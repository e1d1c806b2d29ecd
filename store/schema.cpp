/*
 * Builds and runs the schema of the classes listed in PersistentClasses: each class's CREATE TABLE
 * text and table name are gathered in tuple order, and create_schema runs them as numbered passes,
 * which CreateSchema loops through inside one transaction, drop passes first when asked. A pass
 * returns true only when the caller should run the next one.
 */
#include "store/schema.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Transaction.h>

#include "store/connection.h"
#include "store/statement_text.h"

namespace tav::store {

namespace {

// Calls f once per tuple element type, left to right through the fold, passing a null pointer of
// that type as a tag.
template <class F, class... T>
void ForEachClass(F&& f, std::tuple<T...>*) {
    (f(static_cast<T*>(nullptr)), ...);
}

template <class F>
void ForEachPersistentClass(F&& f) {
    ForEachClass(f, static_cast<PersistentClasses*>(nullptr));
}

}  // namespace

std::vector<std::string> SchemaStatements() {
    std::vector<std::string> statements;
    ForEachPersistentClass([&](auto* tag) {
        using T = std::remove_pointer_t<decltype(tag)>;
        statements.push_back(CreateTableText<T>());
    });
    return statements;
}

std::vector<std::string> SchemaTables() {
    std::vector<std::string> tables;
    ForEachPersistentClass([&](auto* tag) {
        using T = std::remove_pointer_t<decltype(tag)>;
        tables.emplace_back(Mapping<T>::table);
    });
    return tables;
}

bool create_schema(SQLite::Database& db, unsigned short pass, bool drop) {
    if (drop) {
        if (pass == 1) return true;
        if (pass != 2) return false;
        std::vector<std::string> drops;
        ForEachPersistentClass([&](auto* tag) {
            using T = std::remove_pointer_t<decltype(tag)>;
            // Inserting at the front reverses schema order, so the tables are dropped last-listed
            // first.
            drops.insert(drops.begin(), DropTableText<T>());
        });
        for (const std::string& sql : drops) db.exec(sql);
        return false;
    }
    if (pass == 1)
        for (const std::string& sql : SchemaStatements()) db.exec(sql);
    return false;
}

void CreateSchema(SQLite::Database& db, bool drop) {
    Translated([&] {
        SQLite::Transaction txn(db);
        if (drop)
            for (unsigned short pass = 1; create_schema(db, pass, true); ++pass) {
            }
        for (unsigned short pass = 1; create_schema(db, pass, false); ++pass) {
        }
        txn.commit();
    });
}

}  // namespace tav::store

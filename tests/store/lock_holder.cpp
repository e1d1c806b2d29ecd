// Another process holding the write lock on a database file:
//   store_lock_holder PATH MILLISECONDS
// Takes an exclusive transaction, prints "locked", holds it for the given
// time, then commits and exits.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <SQLiteCpp/Database.h>

int main(int argc, char* argv[]) {
    if (argc != 3) return 2;
    SQLite::Database db(argv[1], SQLite::OPEN_READWRITE);
    db.exec("BEGIN EXCLUSIVE");
    std::printf("locked\n");
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[2])));
    db.exec("COMMIT");
    std::printf("released\n");
    return 0;
}

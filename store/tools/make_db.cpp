// tav-makedb: creates TAVDevice.db with the twelve tables, for installation.
// The daemon itself never creates its database.
//
//   tav-makedb [--force] [PATH]      PATH defaults to TAVDevice.db
//
// An existing file is left alone (status 1) unless --force is given, which
// drops the twelve tables and creates them anew.
#include <cstring>
#include <iostream>
#include <string>

#include <SQLiteCpp/Database.h>
#include <sys/stat.h>

#include "store/schema.h"

int main(int argc, char* argv[]) {
    bool force = false;
    std::string path = "TAVDevice.db";
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--force") == 0) {
            force = true;
        } else if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
            std::cout << "usage: tav-makedb [--force] [PATH]   (PATH defaults to TAVDevice.db)\n";
            return 0;
        } else {
            path = argv[i];
        }
    }
    struct stat st;
    const bool exists = ::stat(path.c_str(), &st) == 0;
    if (exists && !force) {
        std::cerr << path << " already exists; use --force to make its tables anew\n";
        return 1;
    }
    try {
        SQLite::Database db(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        tav::store::CreateSchema(db, exists);
    } catch (const std::exception& e) {
        std::cerr << path << ": " << e.what() << "\n";
        return 1;
    }
    std::cout << path << " created\n";
    return 0;
}

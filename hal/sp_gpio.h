// Gate to the single-character value files of the GPIO sysfs interface
// (and to any file written the same way, such as a board's DO files).
//
// One instance per process. Its mutex keeps writes from different threads
// from interleaving; every write of one character is logged. Each call
// opens the file and closes it again: no descriptor stays open.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>

class SPGpio {
public:
    // The process-wide instance. Created on first use, safely from any
    // number of threads, and never destroyed, so a late call during exit
    // (an RPC "exit" runs static destructors while other threads still
    // work) still finds it alive.
    static SPGpio& Instance();

    // Logs "SPGpio::writeGpio <path> value:<c>" (always, before the lock),
    // then writes the one byte at the start of the existing file.
    // 0 when the file was opened, 1 when it cannot be opened.
    int writeGpio(const std::string& path, char value);
    // writeGpio on "/sys/class/gpio/gpio<number>/value".
    int writeGpioNum(int number, char value);
    // First byte of the file; '0' for an empty file; (char)255 when the
    // file cannot be opened. Takes no lock of its own.
    char readGpio(const std::string& path);
    // readGpio on the GPIO's value file, under the lock.
    char readGpioNum(int number);
    // Writes `length` bytes in one write under the lock; no log line.
    // 0 when the file was opened, 1 when it cannot be opened.
    int writeGpioBytes(const std::string& path, const void* bytes, std::size_t length);

    // Value file of a GPIO number, as the system names it.
    static std::string ValuePath(int number);

    // Diagnostics: called with the path and bytes of every completed write
    // while the lock is still held, so the calls come in the order the
    // writes reached the file. Empty by default.
    using WriteObserver = std::function<void(const std::string& path, const char* bytes, std::size_t n)>;
    void SetWriteObserver(WriteObserver observer);

    SPGpio(const SPGpio&) = delete;
    SPGpio& operator=(const SPGpio&) = delete;

private:
    SPGpio() = default;
    ~SPGpio() = default;
    int WriteLocked(const std::string& path, const char* bytes, std::size_t n);

    std::mutex mutex_;
    WriteObserver observer_;
};

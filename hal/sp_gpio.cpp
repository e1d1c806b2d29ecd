#include "hal/sp_gpio.h"

#include <fcntl.h>
#include <iostream>
#include <unistd.h>

#include "hal/host_path.h"

SPGpio& SPGpio::Instance() {
    // Never destroyed on purpose: see the header.
    static SPGpio* const instance = new SPGpio();
    return *instance;
}

std::string SPGpio::ValuePath(int number) {
    return "/sys/class/gpio/gpio" + std::to_string(number) + "/value";
}

void SPGpio::SetWriteObserver(WriteObserver observer) {
    std::lock_guard<std::mutex> lock(mutex_);
    observer_ = std::move(observer);
}

int SPGpio::WriteLocked(const std::string& path, const char* bytes, std::size_t n) {
    // No O_CREAT: a GPIO that is not exported must not turn into a plain file.
    const int fd = ::open(tav::HostPath(path).c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        std::cout << "打开文件 " << path << " 失败！" << std::endl;
        return 1;
    }
    ::lseek(fd, 0, SEEK_SET);
    // A value file takes the whole value in one write; its outcome is the
    // driver's business.
    const ssize_t written = ::write(fd, bytes, n);
    (void)written;
    ::close(fd);
    if (observer_) observer_(path, bytes, n);
    return 0;
}

int SPGpio::writeGpio(const std::string& path, char value) {
    std::cout << "SPGpio::writeGpio " << path << " value:" << value << std::endl;
    std::lock_guard<std::mutex> lock(mutex_);
    return WriteLocked(path, &value, 1);
}

int SPGpio::writeGpioNum(int number, char value) { return writeGpio(ValuePath(number), value); }

int SPGpio::writeGpioBytes(const std::string& path, const void* bytes, std::size_t length) {
    std::lock_guard<std::mutex> lock(mutex_);
    return WriteLocked(path, static_cast<const char*>(bytes), length);
}

char SPGpio::readGpio(const std::string& path) {
    const int fd = ::open(tav::HostPath(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::cout << "readGpio 读取 " << path << " 失败！" << std::endl;
        return static_cast<char>(255);
    }
    ::lseek(fd, 0, SEEK_SET);
    char value = '0';  // an empty file reads as '0'
    const ssize_t got = ::read(fd, &value, 1);
    (void)got;
    ::close(fd);
    return value;
}

char SPGpio::readGpioNum(int number) {
    std::lock_guard<std::mutex> lock(mutex_);
    return readGpio(ValuePath(number));
}

// DevManager: the serial-port registry and its port calls.
#include "serial/dev_manager.h"

#include "serial/sp_data_sink.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <iostream>
#include <unistd.h>

#include "settings/settings.h"
#include "hal/fsu_base_hal.h"
#include "hal/host_path.h"
#include "serial/io_data_sink.h"
#include "serial/sp_dev.h"

namespace {

// pd_count limited to the room there is for meter records.
int LimitedPowerMeterCount() {
    // A pd_count outside 0..kPowerMeters is clamped: -2 gives 0 and 9 gives 4, each with a
    // message.
    if (pd_count >= 0 && pd_count <= DevManager::kPowerMeters) return pd_count;
    const int limited = pd_count < 0 ? 0 : DevManager::kPowerMeters;
    std::cout << "pd_count " << pd_count << " out of range 0.." << DevManager::kPowerMeters
              << ", using " << limited << std::endl;
    return limited;
}

}  // namespace

// pd_count is read once, here, so later changes to it are not seen.
DevManager::DevManager(boost::asio::io_context& io, FsuBaseHAL* board, int max_delay_units,
                       RefreshOptions refresh)
    : io_(io),
      board_(board),
      max_delay_units_(max_delay_units),
      refresh_options_(refresh),
      refresh_(std::make_shared<DiAiRefreshLoop>(io, std::move(refresh))),
      pd_count_(LimitedPowerMeterCount()) {
    std::cout << "开始完成设备管理！" << std::endl;
}

DevManager::~DevManager() {
    refresh_->Stop();
    std::map<int, std::shared_ptr<SPDev>> ports;
    {
        std::lock_guard<std::mutex> lock(registry_mutex_);
        // The ports are moved out under the lock and closed outside it, so close never runs while
        // registry_mutex_ is held.
        ports.swap(registry_);
    }
    // A pending read keeps its port alive; closing ends it, so the port
    // goes as soon as its aborted read has completed.
    for (auto& [index, port] : ports) port->close();
}

bool DevManager::Listed(int index) {
    return std::find(sp_monitor.begin(), sp_monitor.end(), index) != sp_monitor.end();
}

std::shared_ptr<SPDev> DevManager::GetSPDev(int index) {
    // The range is checked before locking because registry_[index] inserts, so an unserved index
    // leaves the map untouched.
    if (!Served(index)) return nullptr;
    std::lock_guard<std::mutex> lock(registry_mutex_);
    // Operator[] makes an empty slot that is filled under the same lock, so concurrent callers
    // asking for one index get one object.
    std::shared_ptr<SPDev>& entry = registry_[index];
    if (!entry) {
        SPDev::LineNames names;
        // Without a board, the line names stay default-constructed.
        if (board_ != nullptr) names = {board_->GetSPDevName(index), board_->BoardName()};
        entry = std::make_shared<SPDev>(io_, index, std::move(names));
        // A new port takes the current sink; SetSPDataSink updates existing ports under the same
        // mutex, so no port misses a change.
        entry->SetDataSink(sink_);
    }
    return entry;
}

int DevManager::OpenSP(int index, int bit_rate, int char_size, int stop_bit_size) {
    if (log_dev)
        std::printf("OpenSP index: %d bit_rate %d char_size %d stop_bit_size %d\n", index, bit_rate,
                    char_size, stop_bit_size);
    // A listed port reports success without being touched, so callers treat it as open.
    if (Listed(index)) return 1;
    const auto port = GetSPDev(index);
    if (!port) return 0;
    return port->open(bit_rate, char_size, stop_bit_size);
}

int DevManager::GetBaudRate(int index) {
    if (Listed(index)) return 0;
    const auto port = GetSPDev(index);
    return port ? port->bit_rate() : 0;
}

int DevManager::WriteSP(int index, const unsigned char* data, int length, EnumParity parity) {
    // Another program drives a listed line: nothing of ours goes out on it.
    if (Listed(index)) return 0;
    const auto port = GetSPDev(index);
    if (!port) {
        if (log_dev) std::printf("WriteSP %d failed\n", index);
        return 0;
    }
    return port->write(data, length, parity);
}

int DevManager::CloseSP(int index) {
    // Every path returns 1, whether the port was closed, listed or unknown.
    if (Listed(index)) return 1;
    const auto port = GetSPDev(index);
    if (!port) {
        if (log_dev) std::printf("CloseSP %d failed\n", index);
        return 1;
    }
    port->close();
    return 1;
}

void DevManager::DelayData(int index, int count) {
    if (Listed(index)) return;
    const auto port = GetSPDev(index);
    if (!port) {
        if (log_dev) std::printf("DelayData %d failed\n", index);
        return;
    }
    // The count is checked after the lookup, so even a count of 0 creates the entry for a served
    // index.
    if (count <= 0) return;
    if (count > max_delay_units_) {
        // One frame must not freeze the caller's thread (often the single
        // session thread) for days.
        if (log_dev)
            std::printf("DelayData %d count %d capped to %d\n", index, count, max_delay_units_);
        // With the default bound, a count of 50000 becomes 20000, which is 10 s.
        count = max_delay_units_;
    }
    port->DelayData(count);
}

void DevManager::AttachTcp2SpSession(int index, std::weak_ptr<SPBridgeClient> bridge) {
    // Attach and detach create the port entry when it is missing; an unserved index is ignored
    // without a message.
    if (const auto port = GetSPDev(index)) port->attach_tcp_session(std::move(bridge));
}

void DevManager::DetachTcp2SpSession(int index) {
    if (const auto port = GetSPDev(index)) port->detach_tcp_session();
}

void DevManager::AttachWsSession(int index, std::weak_ptr<SPWatcher> watcher) {
    if (const auto port = GetSPDev(index)) port->attach_ws_session(std::move(watcher));
}

void DevManager::DetachWsSession(int index) {
    if (const auto port = GetSPDev(index)) port->detach_ws_session();
}

void DevManager::AttachReceiver(int index, std::weak_ptr<SPReceiver> receiver) {
    if (const auto port = GetSPDev(index)) port->attach_receiver(std::move(receiver));
}

void DevManager::DetachReceiver(int index, const SPReceiver* receiver) {
    if (const auto port = GetSPDev(index)) port->detach_receiver(receiver);
}

int DevManager::WriteDO(int index, int value) {
    // Without a board nothing is written, yet 1 is still returned.
    if (board_ != nullptr) board_->WriteDO(index, static_cast<signed char>(value));
    return 1;
}

unsigned short DevManager::ReadI2CDev(const std::string& path) {
    const int fd = ::open(tav::HostPath(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (log_dev) std::cout << "ReadI2CDev 读取 " << path << " 失败！" << std::endl;
        return 0;
    }
    ::lseek(fd, 0, SEEK_SET);
    // The six zeroed bytes and a read of at most 5 keep text terminated for strtol and printing.
    char text[6] = {};
    const ssize_t n = ::read(fd, text, 5);
    ::close(fd);
    // A failed read leaves an empty text, which strtol turns into 0.
    if (n < 0) text[0] = '\0';
    if (log_dev) std::cout << "ReadI2CDev " << text << std::endl;
    // "70000" gives 70000 & 0xFFFF = 4464, and text with no leading digits gives 0.
    return static_cast<unsigned short>(std::strtol(text, nullptr, 10) & 0xFFFF);
}

void DevManager::SetSPDataSink(std::shared_ptr<SPDataSink> sink) {
    std::lock_guard<std::mutex> lock(registry_mutex_);
    sink_ = std::move(sink);
    // Every port made so far gets the new sink, including an empty one.
    for (auto& entry : registry_) entry.second->SetDataSink(sink_);
}

void DevManager::SetIODataSink(std::shared_ptr<IODataSink> sink) { refresh_->SetSink(std::move(sink)); }

void DevManager::StartRefresh() {
    // Without a board the refresh is never started, and the sink may still be set.
    if (board_ == nullptr) return;  // nothing to sample
    refresh_->Start(*board_, board_version, diai_interval);
}

// ThriftServerHandler: the methods of the RPC service ApiCall.
//
// One handler serves every connection of a server build at once, each on
// its own thread; it keeps no state and takes no lock of its own. Every
// method reaches the shared services (RpcServices) and returns.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ApiCall.h"
#include "rpc/rpc_services.h"

class ThriftServerHandler : virtual public tav_api::ApiCallIf {
public:
    // The daemon's own services.
    ThriftServerHandler();
    explicit ThriftServerHandler(tav::rpc::RpcServices services);
    ~ThriftServerHandler() override = default;

    int32_t DeviceThresholdFieldChange(const int64_t data_id, const std::string& var_name) override;
    int32_t DeviceThresholdChange(const int32_t id, const bool deleted) override;
    int32_t DeviceDynamicSettingChange(const int64_t data_id) override;
    int32_t RefreshVDevice(const int32_t id) override;
    // Device control without input bytes.
    int32_t DoorControl(const int64_t data_id, const int32_t action) override;
    int32_t DriverControl(const int32_t type, const std::string& model, const int32_t action) override;
    void GetPlugins(std::vector<tav_api::TAVPlugin>& _return, const int32_t dev_type) override;
    int32_t DoBatchCheckThreshold(const int64_t data_id,
                                  const std::vector<tav_api::RuleValue>& rvList) override;
    int32_t RefreshNBImei(const std::string& imei) override;
    // Data id 0 goes to the auxiliary controller when one is installed,
    // else to the system actions (101 exit, 102 reboot, 105 board picture,
    // 106 digital output); any other data id is device control with the
    // parameter as input bytes.
    int32_t DeviceIoControl(const int64_t data_id, const int32_t action,
                            const std::string& parameter) override;
    // Stores the setting and hands the row to the threshold engine; -1 when
    // the database gives no row.
    int32_t SetDevTypeAlertSetting(const std::string& dev_type, const std::string& var_name,
                                   const std::string& setting) override;
    void GetDevTypeAlertSetting(std::vector<tav_api::TAVAlertSetting>& _return,
                                const std::string& dev_type, const std::string& var_name) override;
    // At most 20 alerts, newest first, after skipping `offset`; a non-zero
    // status selects those whose status is 0.
    void GetAlertList(std::vector<tav_api::TAVAlert>& _return, const int32_t status,
                      const int32_t offset) override;

    // Action codes of DeviceIoControl for data id 0.
    static constexpr int kActionExit = 101;
    static constexpr int kActionReboot = 102;
    static constexpr int kActionBoardPicture = 105;
    static constexpr int kActionWriteDO = 106;

private:
    int32_t ControlDevice(int64_t data_id, int32_t action, const void* in, int in_len);
    int32_t BoardPicture();
    int32_t WriteDOFromJson(const std::string& parameter);

    tav::rpc::RpcServices services_;
};

// The RPC leg of the road: a local program pages through the alert the
// running daemon raised, asks a field device for an action and takes the
// board picture, all over a real Thrift client.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e_installation.h"
#include "rpc_test_client.h"

namespace e2e {
namespace {

constexpr std::uint32_t kMeter = 7;

class E2ERpc : public E2EInstallation {};

TEST_F(E2ERpc, RaisedAlertIsPagedAndDevicesAndBoardAnswerOverRpc) {
    AddMeter(kMeter, 1, 1, 315);
    StartDaemon();
    const std::string id = WaitRow("SELECT \"id\" FROM \"alert\" WHERE \"data_id\"=7 AND \"end_status\"=0", 15s);
    ASSERT_FALSE(id.empty()) << Out();

    auto client = rpctest::ConnectRpc(thrift_port_);
    std::vector<tav_api::TAVAlert> page;
    client->GetAlertList(page, 0, 0);
    ASSERT_EQ(page.size(), 1u) << Out();
    EXPECT_EQ(std::to_string(page[0].id), id);
    EXPECT_EQ(page[0].subject, "温度过高");
    EXPECT_EQ(page[0].msg, Query("SELECT \"subject\" FROM \"alert\" WHERE \"id\"=" + id));
    EXPECT_EQ(page[0].added_datetime,
              Query("SELECT substr(\"added_datetime\",1,19) FROM \"alert\" WHERE \"id\"=" + id));
    EXPECT_EQ(page[0].restore_datetime, "");

    // The meter has no control operation of its own; a data id without a
    // device has nothing to answer.
    EXPECT_EQ(client->DeviceIoControl(kMeter, 2, "x"), -2);
    EXPECT_EQ(client->DoorControl(8, 2), -3);

    // The board picture lands in the daemon's cache.
    EXPECT_EQ(client->DeviceIoControl(0, 105, ""), 0);
    const std::string picture = Cached("s105");
    EXPECT_NE(picture.find("\"DI\""), std::string::npos) << picture;
    EXPECT_NE(Cached("s105:time"), "<missing>");
}

}  // namespace
}  // namespace e2e

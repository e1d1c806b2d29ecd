// The offline start and device creation against a real TAVDevice.db: the
// settings object each device receives, where it is filed, what the
// threshold engine is told, and the messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <json/json.h>

#include "settings/settings.h"
#include "core/driver_manager_settings.h"
#include "support/driver_fixture.h"
#include "support/settings_override.h"

namespace {

using drivertest::DriverFixture;
using namespace std::chrono_literals;

// Parses with the driver's own ParseJsonText, so expected values go through the same parser the
// manager uses. A text that does not parse adds a non-fatal failure that prints the text, and the
// test goes on.
Json::Value ParseJson(const std::string& text) {
    Json::Value value;
    EXPECT_TRUE(tav::driver::ParseJsonText(text, value)) << text;
    return value;
}

// The settings object a fake plug-in device journalled at Init.
Json::Value InitSettings(const std::string& journal, unsigned data_id) {
    // The trailing space keeps "Init 1 " from matching a line of device 12 or 13.
    const std::string prefix = "Init " + std::to_string(data_id) + " ";
    // The first journal line with the prefix wins. compare(0, size, prefix) == 0 is a plain prefix
    // test.
    for (const auto& line : tavtest::ReadJournal(journal))
        if (line.compare(0, prefix.size(), prefix) == 0) return ParseJson(line.substr(prefix.size()));
    // With no Init line the result is a null value, so the EXPECT_EQ that follows fails with a
    // readable diff.
    ADD_FAILURE() << "no Init of " << data_id << " in " << journal;
    return Json::Value();
}

// Fixes b_mode at 2 and save_interval at 300, which is why those two keys appear in the expected
// appSetting texts. A row's own "b_mode":9 (case 15 below) is overridden by 2. Socket devices get
// SaveInterval but no b_mode.
class CreationTest : public DriverFixture {
protected:
    void SetUp() override {
        DriverFixture::SetUp();
        settings_.Set(b_mode, 2);
        settings_.Set(save_interval, 300);
    }

    // Makes the manager with the scripted providers `keys`, then runs the
    // offline start and keeps what it printed.
    void Run(const std::vector<std::string>& keys) {
        // Providers are added between making the manager and the offline start, because the start
        // creates the devices from the rows. Only the start's printing is captured, so tests can
        // compare out_ and err_ whole.
        MakeManager(Options());
        for (const auto& key : keys) AddScriptedProvider(key);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        manager_->StartOfflineRun();
        out_ = testing::internal::GetCapturedStdout();
        err_ = testing::internal::GetCapturedStderr();
    }

    // Gives a null value after recording a failure when no scripted device exists for the id, so
    // table loops keep going.
    Json::Value App(unsigned data_id) {
        auto device = Scripted(data_id);
        if (!device) {
            ADD_FAILURE() << "no device " << data_id;
            return Json::Value();
        }
        return device->settings()["appSetting"];
    }

    std::string out_, err_;
};

TEST_F(CreationTest, SerialSettingsFollowTheRowText) {
    struct Case {
        unsigned data_id;
        std::string model, extra_para;
        const char* app;  // expected "appSetting"
        int address;      // where it is filed in its port's address map
    };
    // Traces: "ups-mydrv" splits into provider "ups" and py_driver "mydrv". Empty text, "0" and
    // "abc" give no addr, so the device is filed at 255. "3" and "42" become addr. A JSON object
    // is merged as is, and its string "12" still files at 12. "ups-" and "-x" leave an empty
    // driver part, so there is no py_driver key. " -7 volts" reads -7.
    const std::vector<Case> cases = {
        {11, "ups-mydrv", "", R"({"b_mode":2,"SaveInterval":300,"py_driver":"mydrv"})", 255},
        {12, "ups", "3", R"({"addr":3,"b_mode":2,"SaveInterval":300,"py_driver":"ups"})", 3},
        {13, "-x", "0", R"({"b_mode":2,"SaveInterval":300})", 255},
        {14, "ups", "abc", R"({"b_mode":2,"SaveInterval":300,"py_driver":"ups"})", 255},
        {15, "ups", R"({"addr":"12","own":[1,2],"b_mode":9})",
         R"({"addr":"12","own":[1,2],"b_mode":2,"SaveInterval":300,"py_driver":"ups"})", 12},
        {16, "ups-", " -7 volts", R"({"addr":-7,"b_mode":2,"SaveInterval":300})", -7},
        {17, "ups", "42", R"({"addr":42,"b_mode":2,"SaveInterval":300,"py_driver":"ups"})", 42},
    };
    // One port per row, so each address map holds one device.
    int port = 1;
    // Board port n is indexed n - 1, both for PolledIds and for the address maps checked below.
    for (const auto& c : cases) AddDevice(c.data_id, 2, port++, c.model, c.extra_para);
    // Both "ups" and "-x" get a provider, because "-x" does not split and is its own provider key.
    Run({"ups", "-x"});

    port = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model + " / '" + c.extra_para + "'");
        EXPECT_EQ(App(c.data_id), ParseJson(c.app));
        EXPECT_EQ(DriverManagerProbe::AtAddress(*manager_, port - 1, c.address), Scripted(c.data_id));
        EXPECT_EQ(manager_->PolledIds(port - 1), std::vector<uint32_t>{c.data_id});
        ++port;
    }
}

TEST_F(CreationTest, ThresholdSettingIsAddedWhenItParses) {
    AddDevice(21, 2, 1, "ups", "", R"({"temp":[{"level":1,"value":30}]})");
    AddDevice(22, 2, 2, "ups", "", "not json");
    // An empty text fails to parse too. It is the second of the two printed messages, and it gets
    // no thresholdSetting key either.
    AddDevice(23, 2, 3, "ups", "", "");
    Run({"ups"});
    EXPECT_EQ(Scripted(21)->settings()["thresholdSetting"], ParseJson(R"({"temp":[{"level":1,"value":30}]})"));
    EXPECT_FALSE(Scripted(22)->settings().isMember("thresholdSetting"));
    EXPECT_FALSE(Scripted(23)->settings().isMember("thresholdSetting"));
    // Printed for every serial row whose text does not parse, log_driver or not.
    EXPECT_EQ(out_, "parse thresholdSetting failed\nparse thresholdSetting failed\n");
    // The threshold engine gets the raw row text whether or not it parsed, as "not json" shows.
    EXPECT_EQ(thresholds_->Count(R"(threshold 21 ups {"temp":[{"level":1,"value":30}]})"), 1u);
    EXPECT_EQ(thresholds_->Count("threshold 22 ups not json"), 1u);
}

TEST_F(CreationTest, PlugInDevicesOfEveryKindReceiveTheirSettings) {
    InstallPlugin("DIPlugins", "fakedi");
    InstallPlugin("AIPlugins", "fakeai");
    InstallPlugin("SPPlugins", "fakesp");
    InstallPlugin("SocketPlugins", "fakesock");
    // The journal path reaches each fake plug-in through its extra_para JSON, which is how
    // InitSettings can read back what each device got at Init.
    const std::string journal = dir_ / "journal.txt";
    const std::string extra = R"({"journal":")" + journal + R"(","addr":5})";
    AddDevice(1, 0, 3, "fakedi", extra, R"({"di":[]})");
    AddDevice(2, 1, 9, "fakeai", extra);
    AddDevice(3, 2, 4, "fakesp-modbus", extra);
    AddDevice(4, 4, 0, "fakesock", extra, "[1]");
    Run({});

    // The port column becomes di_index (3) for DI and ai_index (9) for AI. The serial row gets
    // py_driver from its model suffix. thresholdSetting appears only where the row gave text: DI's
    // object and the socket's "[1]". The serial row 3 had none.
    EXPECT_EQ(InitSettings(journal, 1),
              ParseJson(R"({"appSetting":{"journal":")" + journal +
                        R"(","addr":5,"di_index":3,"b_mode":2,"SaveInterval":300},"thresholdSetting":{"di":[]}})"));
    EXPECT_EQ(InitSettings(journal, 2),
              ParseJson(R"({"appSetting":{"journal":")" + journal +
                        R"(","addr":5,"ai_index":9,"b_mode":2,"SaveInterval":300}})"));
    EXPECT_EQ(InitSettings(journal, 3),
              ParseJson(R"({"appSetting":{"journal":")" + journal +
                        R"(","addr":5,"b_mode":2,"SaveInterval":300,"py_driver":"modbus"}})"));
    EXPECT_EQ(InitSettings(journal, 4),
              ParseJson(R"({"appSetting":{"journal":")" + journal +
                        R"(","addr":5,"SaveInterval":300},"thresholdSetting":[1]})"));
    EXPECT_EQ(DriverManagerProbe::Count(*manager_, "di"), 1u);
    EXPECT_EQ(DriverManagerProbe::Count(*manager_, "ai"), 1u);
    EXPECT_EQ(DriverManagerProbe::Count(*manager_, "sp"), 1u);
    EXPECT_EQ(DriverManagerProbe::Count(*manager_, "socket"), 1u);
    // The socket device is refreshed once right after its Init.
    const auto lines = tavtest::ReadJournal(journal);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Refresh"), 1);
    // Every created device is registered; DI and AI get their dynamic rules
    // after creation, serial rows before.
    for (unsigned id : {1u, 2u, 3u, 4u}) EXPECT_TRUE(thresholds_->Registered(id)) << id;
    // DI and AI are registered, then given dynamic rules. Serial row 3 gets dynamic, register,
    // then a threshold call with its empty text. Socket row 4 gets only register, even though it
    // has threshold text.
    EXPECT_EQ(thresholds_->Calls(),
              (std::vector<std::string>{"register 1", "dynamic 1", "register 2", "dynamic 2",
                                        "dynamic 3", "register 3", "threshold 3 fakesp-modbus ",
                                        "register 4"}));
}

// Calls BuildDeviceSettings directly, with no manager. The socket kind adds SaveInterval but not
// b_mode, and "7" becomes addr 7.
TEST_F(CreationTest, CameraRowsGetTheImageFolderBesideTheirAppSetting) {
    device camera;
    camera.model = "camera";
    camera.extra_para = "7";
    const Json::Value settings =
        tav::driver::BuildDeviceSettings(camera, tav::driver::DeviceKind::Socket, "");
    EXPECT_EQ(settings, ParseJson(R"({"appSetting":{"addr":7,"SaveInterval":300},
                                      "website_image_dir":"/opt/images"})"));
    device other = camera;
    // The camera match is case-sensitive, so "Camera" gets no image folder.
    other.model = "Camera";
    EXPECT_FALSE(tav::driver::BuildDeviceSettings(other, tav::driver::DeviceKind::Socket, "")
                     .isMember("website_image_dir"));
}

TEST_F(CreationTest, LinkedRowsOfOnePortMakeOneDeviceThatHoldsTheTurn) {
    // Makes the scripted device report children with ids 31 and 32. These children, not device 33,
    // are what the threshold engine registers.
    auto children = [](drivertest::ScriptedSpDevice& d) {
        d.children = {std::make_shared<drivertest::ChildDevice>(31),
                      std::make_shared<drivertest::ChildDevice>(32)};
    };
    // The ac, dc and rc rows on port 4 merge into one device under the rc row's id 33. The rc text
    // becomes appSetting, and the other rows give acSetting and dcSetting arrays of their data
    // ids. Although row 33 is type 5, it is polled on index 3 and starts holding the turn.
    AddDevice(31, 2, 4, "meter-ac");
    AddDevice(32, 2, 4, "meter-dc");
    AddDevice(33, 5, 4, "meter-rc", R"({"ratio":3})");
    // Port 5 has no rc row, so no device is made there. Its rows stay in the row table only, and
    // index 4 polls nothing.
    AddDevice(41, 2, 5, "x-ac");  // no "-rc" row on this port
    AddDevice(42, 2, 5, "x-dc");
    MakeManager(Options());
    AddScriptedProvider("meter", children);
    AddScriptedProvider("x");
    testing::internal::CaptureStdout();
    manager_->StartOfflineRun();
    testing::internal::GetCapturedStdout();

    auto device = Scripted(33);
    ASSERT_TRUE(device);
    EXPECT_EQ(device->settings(), ParseJson(R"({"appSetting":{"ratio":3},
        "acSetting":[{"data_id":31}],"dcSetting":[{"data_id":32}],"rcSetting":{"data_id":33}})"));
    EXPECT_EQ(manager_->PolledIds(3), std::vector<uint32_t>{33});
    EXPECT_TRUE(manager_->HoldsTurn(33));
    EXPECT_EQ(events_.Sequence("refresh"), "refresh 33");
    EXPECT_TRUE(manager_->PolledIds(4).empty());
    for (unsigned id : {41u, 42u}) EXPECT_TRUE(manager_->Row(id)) << id;
    // The children are registered under their own ids, the device itself not.
    EXPECT_TRUE(thresholds_->Registered(31));
    EXPECT_TRUE(thresholds_->Registered(32));
    EXPECT_EQ(thresholds_->Count("register 33"), 0u);
    EXPECT_EQ(thresholds_->Count("dynamic 33"), 1u);
}

TEST_F(CreationTest, LinkedAppSettingIsTheRcTextWhateverItHolds) {
    // The rc text is used as appSetting: it is parsed when it is JSON ("[1,2]", "5") and kept as a
    // plain string otherwise. On port 3 there is no -ac row, so acSetting is null.
    AddDevice(51, 2, 1, "m-rc", "plain text");
    AddDevice(52, 2, 2, "m-rc", "[1,2]");
    AddDevice(53, 2, 3, "m-dc");
    AddDevice(54, 2, 3, "m-rc", "");
    AddDevice(55, 2, 3, "m-rc", "5");  // a later "-rc" row of the port replaces the earlier
    Run({"m"});
    EXPECT_EQ(Scripted(51)->settings()["appSetting"], Json::Value("plain text"));
    EXPECT_EQ(Scripted(52)->settings()["appSetting"], ParseJson("[1,2]"));
    EXPECT_FALSE(Scripted(54));
    EXPECT_EQ(Scripted(55)->settings(), ParseJson(R"({"appSetting":5,"acSetting":null,
        "dcSetting":[{"data_id":53}],"rcSetting":{"data_id":55}})"));
}

TEST_F(CreationTest, TypesWithoutACreatorStayInTheRowsOnly) {
    // Types 3 and 7 have no creator: their rows exist, nothing is polled on index 0, and they get
    // no dynamic rules. Type 6 ids are collected in row order and do get dynamic rules.
    AddDevice(61, 3, 1, "ups");
    AddDevice(62, 7, 1, "ups");
    AddDevice(63, 6, 0, "rules");
    AddDevice(64, 6, 0, "rules");
    Run({"ups"});
    for (unsigned id : {61u, 62u, 63u, 64u}) EXPECT_TRUE(manager_->Row(id)) << id;
    EXPECT_TRUE(manager_->PolledIds(0).empty());
    EXPECT_EQ(DriverManagerProbe::Count(*manager_, "sp") + DriverManagerProbe::Count(*manager_, "type5"), 0u);
    EXPECT_EQ(thresholds_->Count("dynamic 61") + thresholds_->Count("dynamic 62"), 0u);
    EXPECT_EQ(manager_->type6_ids(), (std::vector<unsigned>{63, 64}));
    EXPECT_EQ(thresholds_->Count("dynamic 63"), 1u);
}

TEST_F(CreationTest, ADroppedDuplicateIsNeverRegistered) {
    InstallPlugin("SocketPlugins", "fakesock");
    // The second type 5 row on port index 2 is dropped before any registration or threshold call.
    // The duplicate socket id 73 is registered once.
    AddDevice(71, 5, 2, "ups");
    AddDevice(72, 5, 2, "ups");  // same port index: dropped
    AddDevice(73, 4, 0, "fakesock");
    AddDevice(73, 4, 0, "fakesock");  // same data id: dropped
    AddDevice(74, 2, 3, "ups");
    AddDevice(75, 2, 3, "ups");  // same port, no address: replaces 74 at 255, both polled
    Run({"ups"});

    EXPECT_EQ(DriverManagerProbe::Count(*manager_, "type5"), 1u);
    EXPECT_TRUE(Scripted(71));
    EXPECT_FALSE(Scripted(72));
    EXPECT_EQ(thresholds_->Count("register 72"), 0u);
    EXPECT_EQ(thresholds_->Count("threshold 72 ups "), 0u);
    EXPECT_EQ(thresholds_->Count("register 73"), 1u);
    EXPECT_TRUE(thresholds_->Registered(73)) << "the registered device is the one kept";
    EXPECT_EQ(DriverManagerProbe::Count(*manager_, "socket"), 1u);
    EXPECT_EQ(manager_->PolledIds(2), (std::vector<uint32_t>{74, 75}));
    EXPECT_EQ(DriverManagerProbe::AtAddress(*manager_, 2, 255), Scripted(75));
    // Type 5 devices are outside the polling turn.
    EXPECT_TRUE(manager_->PolledIds(1).empty());
}

TEST_F(CreationTest, TheFirstRowOfADataIdWinsButBothAreCreated) {
    // Row(81) answers the first row (port 1), yet a device is still made and polled on each of the
    // two ports.
    AddDevice(81, 2, 1, "ups", "1");
    AddDevice(81, 2, 2, "ups", "2");
    Run({"ups"});
    EXPECT_EQ(manager_->Row(81)->port, 1);
    EXPECT_EQ(manager_->PolledIds(0), std::vector<uint32_t>{81});
    EXPECT_EQ(manager_->PolledIds(1), std::vector<uint32_t>{81});
}

TEST_F(CreationTest, LogDriverTellsEveryStep) {
    settings_.Set(log_driver, 1);
    AddDevice(91, 2, 1, "ups-a", "3", "{}");
    AddDevice(92, 2, 2, "nosuch");
    AddDevice(93, 4, 0, "nosock");
    AddDevice(94, 0, 7, "nodi", "x");
    AddDevice(95, 1, 2, "noai", "y");
    AddDevice(96, 2, 10003, "ups");
    // Removing the AI plug-in folder makes row 95's creation fail. Its failure goes to standard
    // error, while its create line still reaches standard output.
    boost::filesystem::remove(PluginRoot() + "/AIPlugins");
    Run({"ups"});
    // Failure lines end without a newline, so the next "model is" runs straight on. Row 91's "{}"
    // parses. Row 96 has no threshold text, so the parse message ends the output.
    const std::string expected =
        "StartOfflineRun\n"
        "envModelVec size is 0\n"
        "model is ups-a\n"
        " CreateSpDevice data_id:91Port:1 extra_para:3\n"
        "threshold:{}\n"
        "addr:3\n"
        "model is nosuch\n"
        " CreateSpDevice data_id:92Port:2 extra_para:\n"
        "data_id:92Port:2 Model: nosuch created failed"
        "model is nosock\n"
        "CreateSocketDevice data_id:93 Model: nosock created failed"
        "model is nodi\n"
        "CreateDiDevice data_id:94Port:7 extra_para:x\n"
        "model is noai\n"
        "CreateAiDevice data_id:95Port:2 extra_para:y\n"
        "model is ups\n"
        " CreateSpDevice data_id:96Port:10003 extra_para:\n"
        "threshold:\n"
        "parse thresholdSetting failed\n";
    EXPECT_EQ(out_, expected);
    // A missing plug-in folder is reported on standard error only.
    EXPECT_EQ(err_, "Could not open \"" + PluginRoot() + "/AIPlugins\" directory.\n");
    EXPECT_EQ(manager_->PolledIds(10003), std::vector<uint32_t>{96});
    EXPECT_EQ(DriverManagerProbe::AtAddress(*manager_, 10002, 255), Scripted(96))
        << "network ports share the last address map";
}

TEST_F(CreationTest, EnvironmentModelDevicesAndTheVirtualEnvironment) {
    // Both protocol rows share one group name. With env_mode on, a model of that group is pushed
    // as an environment model, except venv, which instead sets venv_data_id. The "other" group's
    // model is not pushed.
    AddProtocol("机房环境", "envsensor");
    AddProtocol("机房环境", "venv");
    AddProtocol("其他", "other");
    AddDevice(900, 2, 1, "venv", "", "vt");
    AddDevice(12, 2, 2, "envsensor");
    AddDevice(13, 2, 3, "other");
    AddDevice(901, 2, 4, "venv", "", "second");

    settings_.Set(env_mode, 1);
    Run({});
    // Of the two venv rows, the result is 900, the first one, not the later 901.
    EXPECT_EQ(manager_->venv_data_id(), 900u);
    EXPECT_EQ(manager_->env_model_ids(), std::vector<unsigned>{12});
    EXPECT_NE(out_.find("env model pushed envsensor\n"), std::string::npos);
    EXPECT_EQ(out_.find("env model pushed venv"), std::string::npos);
    EXPECT_NE(out_.find("\n12 pushed\n"), std::string::npos);
}

TEST_F(CreationTest, WithoutEnvModeNoProtocolIsReadButVenvStillCounts) {
    AddProtocol("机房环境", "envsensor");
    AddDevice(12, 2, 2, "envsensor");
    AddDevice(900, 2, 1, "venv", "", "vt");
    settings_.Set(log_driver, 1);
    Run({});
    // venv_data_id is recorded even with env_mode off. Its threshold text "vt" shows up in the log
    // line.
    EXPECT_EQ(manager_->venv_data_id(), 900u);
    EXPECT_TRUE(manager_->env_model_ids().empty());
    EXPECT_NE(out_.find("envModelVec size is 0\n"), std::string::npos);
    EXPECT_NE(out_.find(" venv_data_id_ is 900 venv_threshold_setting:vt\n"), std::string::npos);
    EXPECT_EQ(out_.find("pushed"), std::string::npos);
}

TEST(DriverSettings, ModelSplitAndLinkedRoles) {
    using tav::driver::LinkedRole;
    using tav::driver::LinkedRoleOf;
    using tav::driver::SplitSerialModel;
    using Split = std::pair<std::string, std::string>;
    // The split is at the first dash after position 0. With no such dash, both halves are the
    // whole model: "-x" keeps its name whole and gets an empty driver part.
    EXPECT_EQ(SplitSerialModel("ups-mydrv"), (Split{"ups", "mydrv"}));
    EXPECT_EQ(SplitSerialModel("ups"), (Split{"ups", "ups"}));
    EXPECT_EQ(SplitSerialModel("-x"), (Split{"-x", ""}));
    EXPECT_EQ(SplitSerialModel("a-b-c"), (Split{"a", "b-c"}));
    // The role needs a lowercase "-ac", "-dc" or "-rc" suffix. "rc" without a dash and "-RC" give
    // None.
    EXPECT_EQ(LinkedRoleOf("meter-rc"), LinkedRole::Rc);
    EXPECT_EQ(LinkedRoleOf("meter-ac"), LinkedRole::Ac);
    EXPECT_EQ(LinkedRoleOf("-dc"), LinkedRole::Dc);
    EXPECT_EQ(LinkedRoleOf("meter-RC"), LinkedRole::None);
    EXPECT_EQ(LinkedRoleOf("rc"), LinkedRole::None);
}

TEST(DriverSettings, BusAddressReadsDecimalFromAnyAddrValue) {
    struct Case {
        const char* app;
        int address;
        bool present;
    };
    // The cases trace the rules. A string is read for its leading decimal digits ("12x" gives 12).
    // A double is truncated (3.9 gives 3), and one too large is clamped to 2147483647. true counts
    // as present with 0. null, a missing key or a non-object give absent and 0.
    const Case cases[] = {
        {R"({"addr":7})", 7, true},     {R"({"addr":"12x"})", 12, true},
        {R"({"addr":3.9})", 3, true},   {R"({"addr":true})", 0, true},
        {R"({"addr":null})", 0, false}, {R"({})", 0, false},
        {R"([7])", 0, false},           {R"({"addr":1e30})", 2147483647, true},
    };
    for (const auto& c : cases) {
        bool present = false;
        EXPECT_EQ(tav::driver::BusAddress(ParseJson(c.app), present), c.address) << c.app;
        EXPECT_EQ(present, c.present) << c.app;
    }
}

TEST(DriverSettings, DeeplyNestedTextIsRefused) {
    Json::Value out;
    // Deep nesting is refused while shallow nesting parses, so the parser has a depth limit below
    // 10000.
    EXPECT_FALSE(tav::driver::ParseJsonText(std::string(10000, '[') + std::string(10000, ']'), out));
    EXPECT_TRUE(tav::driver::ParseJsonText("[[[1]]]", out));
}

}  // namespace

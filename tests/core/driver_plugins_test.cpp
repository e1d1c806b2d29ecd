// Plug-in loading against real shared objects laid out in temporary
// plug-in folders.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "settings/settings.h"
#include "core/driver_plugins.h"
#include "core/plugin_files.h"
#include "support/plugin_fixture.h"
#include "support/test_support.h"
#include "support/settings_override.h"

namespace {

using tavtest::InstallPlugin;
using tavtest::TempDir;

// The DeviceIoControl action that Variant sends, so that two fake plug-ins of the same type can be
// told apart by their answer.
constexpr int kActionVariant = 101;  // see tests/plugins/fake_kit.h

// Each test gets a fresh temporary plug-in root and its own DriverPlugins, so loaded libraries and
// filed providers never carry over between tests.
class DriverPluginsTest : public ::testing::Test {
protected:
    tavtest::SettingOverrides settings_;  // options this test set, put back after it
    // Forces the global log_driver back to 0 after every test, whatever the test set.
    void TearDown() override { log_driver = 0; }

    // Copies the built plug-in `plugin` to <root>/<folder>/<file>.
    void Install(const std::string& folder, const std::string& file, const std::string& plugin) {
        // The file part may contain a slash, which creates an intermediate folder such as "y.so".
        InstallPlugin(plugin, root_ / (folder + "/" + file));
    }

    // Runs the scan and keeps what it printed.
    void Scan() {
        // Both streams are captured around LoadPlugins alone, so out_ and err_ hold only what the
        // scan printed.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        plugins_.LoadPlugins(root_.path());
        out_ = testing::internal::GetCapturedStdout();
        err_ = testing::internal::GetCapturedStderr();
    }

    // Libraries are keyed by plug-in name, the file name without its last extension, not by path.
    bool Loaded(const std::string& name) const { return plugins_.Libraries().count(name) != 0; }

    // Whether the file is mapped into this process, i.e. still open. Only
    // telling for libraries without unique symbols: the loader never
    // unmaps the others (the fake devices have some).
    static bool Mapped(const std::string& path) {
        // A plain substring search over the process's memory map listing, which includes the path
        // of each mapped file.
        return tavtest::ReadFile("/proc/self/maps").find(path) != std::string::npos;
    }

    // The device is created, asked for its variant and destroyed by unique_ptr before the function
    // returns.
    static int Variant(TAVSPDeviceProvider& provider) {
        std::unique_ptr<TAVSPDevice> device(provider.Create());
        int used = 0;
        return device->DeviceIoControl(kActionVariant, nullptr, 0, nullptr, 0, used);
    }

    TempDir root_{"tav-plugins"};
    DriverPlugins plugins_;
    std::string out_, err_;
};

// Each folder's providers land only in the map for that folder's kind, and each filed provider is
// non-null.
TEST_F(DriverPluginsTest, EachFolderFilesItsOwnKind) {
    Install("DIPlugins", "fakedi.so", "fakedi");
    Install("AIPlugins", "fakeai.so", "fakeai");
    Install("SPPlugins", "fakesp.so", "fakesp");
    Install("SocketPlugins", "fakesock.so", "fakesock");
    Scan();
    EXPECT_EQ(err_, "");
    // With log_driver at 0, a successful scan prints nothing on stdout.
    EXPECT_EQ(out_, "");  // quiet without log_driver
    ASSERT_EQ(plugins_.Libraries().size(), 4u);
    ASSERT_EQ(plugins_.DiProviders().count("fakedi"), 1u);
    ASSERT_EQ(plugins_.AiProviders().count("fakeai"), 1u);
    ASSERT_EQ(plugins_.SpProviders().count("fakesp"), 1u);
    ASSERT_EQ(plugins_.SocketProviders().count("fakesock"), 1u);
    EXPECT_TRUE(plugins_.DiProviders().at("fakedi"));
    EXPECT_TRUE(plugins_.AiProviders().at("fakeai"));
    EXPECT_TRUE(plugins_.SpProviders().at("fakesp"));
    EXPECT_TRUE(plugins_.SocketProviders().at("fakesock"));
    // A filed provider must be usable: the device it makes reports the type it was filed under.
    std::unique_ptr<TAVSPDevice> device(plugins_.SpProviders().at("fakesp")->Create());
    EXPECT_EQ(device->DeviceType(), "fakesp");
}

// Each missing folder costs one stderr line, in the order DI, AI, Socket around the present SP
// folder, and the scan still loads from the folder that exists.
TEST_F(DriverPluginsTest, MissingFoldersAreReportedAndTheOthersStillScanned) {
    Install("SPPlugins", "fakesp.so", "fakesp");
    Scan();
    const std::string root = root_.path();
    EXPECT_EQ(err_, "Could not open \"" + root + "/DIPlugins\" directory.\n"
                    "Could not open \"" + root + "/AIPlugins\" directory.\n"
                    "Could not open \"" + root + "/SocketPlugins\" directory.\n");
    EXPECT_TRUE(Loaded("fakesp"));
    EXPECT_EQ(plugins_.SpProviders().count("fakesp"), 1u);
    EXPECT_TRUE(plugins_.DiProviders().empty());
}

// LoadPlugins without an argument scans "./<folder>", and the messages keep that relative form.
TEST_F(DriverPluginsTest, DaemonScansFoldersRelativeToItsWorkingDirectory) {
    // The messages name the folders as the daemon sees them.
    TempDir empty("tav-plugins-cwd");
    testing::internal::CaptureStderr();
    DriverPlugins plugins;
    const std::string before = boost::filesystem::current_path().string();
    // The working directory is process-wide, so it is restored right after the scan and before any
    // assertion can end the test early.
    boost::filesystem::current_path(empty.path());
    plugins.LoadPlugins();
    boost::filesystem::current_path(before);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Could not open \"./DIPlugins\" directory.\n"
              "Could not open \"./AIPlugins\" directory.\n"
              "Could not open \"./SPPlugins\" directory.\n"
              "Could not open \"./SocketPlugins\" directory.\n");
}

// Only names whose extension is exactly lower-case "so" are listed; directories are skipped even
// if their name ends in ".so".
TEST_F(DriverPluginsTest, OnlyFilesEndingInLowerCaseSoAreLoaded) {
    Install("SPPlugins", "x.SO", "fakesp");
    Install("SPPlugins", "x.so.1", "fakesp");
    Install("SPPlugins", "y.so/inner.so", "fakesp");  // a folder named y.so
    // A file named "so" has no extension, so resolving it appends ".so" and the loader tries
    // "so.so", which does not exist here.
    Install("SPPlugins", "so", "fakesp");             // listed, but opened as so.so
    Scan();
    EXPECT_TRUE(plugins_.Libraries().empty());
    EXPECT_TRUE(plugins_.SpProviders().empty());
    // The failure message names the resolved path, not the listed "so".
    const std::string tried = root_ / "SPPlugins/so.so";
    EXPECT_NE(err_.find("Failed to load library \"" + tried + "\". OS returned error: \""),
              std::string::npos)
        << err_;
    EXPECT_EQ(err_.find("x.SO"), std::string::npos);
    EXPECT_EQ(err_.find("x.so.1"), std::string::npos);
    EXPECT_EQ(err_.find("inner.so"), std::string::npos);
}

// "so" and "so.so" both have the plug-in name "so", so only one library is kept; the fakesp
// provider shows that "so.so" is what got opened.
TEST_F(DriverPluginsTest, FileNamedSoLoadsItsDotSoNeighbourOnce) {
    Install("SPPlugins", "so", "fakedi");     // never opened itself
    Install("SPPlugins", "so.so", "fakesp");  // what "so" resolves to
    Scan();
    EXPECT_EQ(err_, "Could not open \"" + root_.path() + "/DIPlugins\" directory.\n"
                    "Could not open \"" + root_.path() + "/AIPlugins\" directory.\n"
                    "Could not open \"" + root_.path() + "/SocketPlugins\" directory.\n");
    EXPECT_TRUE(Loaded("so"));
    EXPECT_EQ(plugins_.Libraries().size(), 1u);
    EXPECT_EQ(plugins_.SpProviders().count("fakesp"), 1u);
    EXPECT_EQ(plugins_.SpProviders().count("fakedi"), 0u);
}

// DIPlugins is scanned before SPPlugins, so the DI copy of "io" wins and the SP copy is skipped
// without any message.
TEST_F(DriverPluginsTest, NameIsLoadedOnceAcrossFoldersAndTheSecondIsSkippedSilently) {
    Install("DIPlugins", "io.so", "fakedi");
    Install("SPPlugins", "io.so", "fakesp");
    settings_.Set(log_driver, 1);
    Scan();
    EXPECT_TRUE(Loaded("io"));
    EXPECT_EQ(plugins_.DiProviders().count("fakedi"), 1u);
    EXPECT_TRUE(plugins_.SpProviders().empty());
    const std::string di_path = root_ / "DIPlugins/io.so";
    // The exact trace that log_driver produces for one successful load: three steps and a success
    // line, all naming the DI path.
    EXPECT_EQ(out_, "before load " + di_path + "\nload 1 " + di_path + "\nload 2 " + di_path +
                        "\nDriver io is loaded successfully\n");
    EXPECT_EQ(err_.find("SPPlugins/io.so"), std::string::npos);
}

// The map key is the device type in lower case ("modbus-rtu"), while the device itself still
// reports "Modbus-RTU".
TEST_F(DriverPluginsTest, ProviderIsFiledUnderTheLowerCaseDeviceType) {
    Install("SPPlugins", "modbusrtu.so", "modbusrtu");
    Scan();
    ASSERT_EQ(plugins_.SpProviders().size(), 1u);
    EXPECT_EQ(plugins_.SpProviders().count("modbus-rtu"), 1u);
    EXPECT_EQ(plugins_.SpProviders().count("Modbus-RTU"), 0u);
    std::unique_ptr<TAVSPDevice> device(plugins_.SpProviders().at("modbus-rtu")->Create());
    EXPECT_EQ(device->DeviceType(), "Modbus-RTU");
}

// Both libraries load under their own names, but they report the same device type, so the later
// one in listing order replaces the earlier provider.
TEST_F(DriverPluginsTest, LaterPluginOfTheSameTypeWinsInDirectoryOrder) {
    Install("SPPlugins", "dup_a.so", "dup_a");
    Install("SPPlugins", "dup_b.so", "dup_b");
    std::vector<std::string> order;
    // The listing order depends on the file system, so the expected winner is worked out from the
    // same ListFiles call the scan uses.
    ListFiles(order, root_ / "SPPlugins", "so", false);
    ASSERT_EQ(order.size(), 2u);
    // If dup_a is listed last, it wins and answers 1; otherwise dup_b wins and answers 2.
    const int expected = PluginNameFromPath(order.back()) == "dup_a" ? 1 : 2;
    Scan();
    EXPECT_TRUE(Loaded("dup_a"));
    EXPECT_TRUE(Loaded("dup_b"));
    ASSERT_EQ(plugins_.SpProviders().count("fakedup"), 1u);
    EXPECT_EQ(Variant(*plugins_.SpProviders().at("fakedup")), expected);
}

// A library without get_providers is closed and its name is not recorded, so the SP copy with the
// same name "same" still loads.
TEST_F(DriverPluginsTest, LibraryWithoutEntryPointIsClosedAndItsNameStaysFree) {
    Install("DIPlugins", "same.so", "noentry");
    Install("SPPlugins", "same.so", "fakesp");
    settings_.Set(log_driver, 1);
    Scan();
    EXPECT_NE(err_.find("Library symbol \"get_providers\" not found.\n"
                        "Failed to initialize plugin \"same\": pluma_connect or connect function "
                        "not found\n"),
              std::string::npos)
        << err_;
    EXPECT_TRUE(Loaded("same"));  // the serial-port copy
    EXPECT_TRUE(plugins_.DiProviders().empty());
    EXPECT_EQ(plugins_.SpProviders().count("fakesp"), 1u);
    const std::string di_path = root_ / "DIPlugins/same.so";
    // "load 1" is printed for the DI copy but "load 2" is not: loading stops before the step that
    // follows the entry-point lookup.
    EXPECT_NE(out_.find("load 1 " + di_path + "\n"), std::string::npos);
    EXPECT_EQ(out_.find("load 2 " + di_path), std::string::npos);
    // Unmapped means the failed library was really closed; see the caveat on Mapped.
    EXPECT_FALSE(Mapped(di_path));
    EXPECT_TRUE(Mapped(root_ / "SPPlugins/same.so"));
}

// The missing-symbol line is printed even at log_driver 0, but the "pluma_connect" initialisation
// line is not.
TEST_F(DriverPluginsTest, MissingEntryPointIsReportedEvenWithoutLogDriver) {
    Install("DIPlugins", "noentry.so", "noentry");
    Scan();
    EXPECT_NE(err_.find("Library symbol \"get_providers\" not found.\n"), std::string::npos);
    EXPECT_EQ(err_.find("pluma_connect"), std::string::npos);
    EXPECT_FALSE(Loaded("noentry"));
}

// A provider whose kind does not match the folder is still filed under its type, but as a null
// entry, and it is not filed under any other kind.
TEST_F(DriverPluginsTest, ProviderOfAnotherKindIsFiledEmpty) {
    Install("DIPlugins", "mixedkind.so", "mixedkind");
    Install("DIPlugins", "fakesp.so", "fakesp");  // a serial plug-in in the wrong folder
    Scan();
    const auto& di = plugins_.DiProviders();
    ASSERT_EQ(di.count("rightkind"), 1u);
    EXPECT_TRUE(di.at("rightkind"));
    ASSERT_EQ(di.count("wrongkind"), 1u);
    EXPECT_FALSE(di.at("wrongkind"));
    ASSERT_EQ(di.count("fakesp"), 1u);
    EXPECT_FALSE(di.at("fakesp"));
    EXPECT_TRUE(plugins_.AiProviders().empty());
    EXPECT_TRUE(plugins_.SpProviders().empty());
}

// The library stays loaded, but a provider that yields nothing gets no entry at all, not even a
// null one.
TEST_F(DriverPluginsTest, EmptyProvidersAndNullDevicesAreSkipped) {
    Install("DIPlugins", "nullcreate.so", "nullcreate");
    Scan();
    EXPECT_TRUE(Loaded("nullcreate"));
    EXPECT_TRUE(plugins_.DiProviders().empty());
}

// The exception text appears in the message, and later files in the same folder are still loaded.
TEST_F(DriverPluginsTest, ThrowingPluginIsReportedAndTheScanGoesOn) {
    Install("DIPlugins", "throwing.so", "throwing");
    Install("DIPlugins", "fakedi.so", "fakedi");
    Scan();
    EXPECT_NE(err_.find("Failed to initialize plugin \"throwing\": no providers today\n"),
              std::string::npos)
        << err_;
    EXPECT_EQ(plugins_.DiProviders().count("fakedi"), 1u);
}

// The loader's own error text follows the message and, for this non-library file, begins with the
// file's path.
TEST_F(DriverPluginsTest, FileThatIsNoLibraryIsReportedWithTheLoaderError) {
    tavtest::WriteFile(root_ / "SPPlugins/text.so", "not a shared object");
    Scan();
    const std::string path = root_ / "SPPlugins/text.so";
    EXPECT_NE(err_.find("Failed to load library \"" + path + "\". OS returned error: \"" + path),
              std::string::npos)
        << err_;
    EXPECT_FALSE(Loaded("text"));
}

// "a.b.so" has the plug-in name "a.b"; the SP copy is skipped and must not close the DI library it
// shares the name with.
TEST_F(DriverPluginsTest, DottedNameInTwoFoldersKeepsTheFirstLibraryOpen) {
    Install("DIPlugins", "a.b.so", "fakedi");
    Install("SPPlugins", "a.b.so", "fakesp");
    Scan();
    ASSERT_TRUE(Loaded("a.b"));
    EXPECT_EQ(plugins_.Libraries().size(), 1u);
    EXPECT_TRUE(plugins_.SpProviders().empty());
    // The first library must still be open: its provider still makes devices.
    std::unique_ptr<TAVDIDevice> device(plugins_.DiProviders().at("fakedi")->Create());
    EXPECT_EQ(device->DeviceType(), "fakedi");
}

// LoadPlugin and IsPluginLoaded go by plug-in name: a different folder with the same file name
// counts as loaded, and a second load is refused.
TEST_F(DriverPluginsTest, LoadUnloadAndClear) {
    Install("SPPlugins", "fakesp.so", "fakesp");
    const std::string path = root_ / "SPPlugins/fakesp.so";
    std::map<std::string, std::shared_ptr<TAVSPDeviceProvider>> providers;
    EXPECT_TRUE(plugins_.LoadPlugin(path, providers));
    EXPECT_TRUE(plugins_.IsPluginLoaded(path));
    EXPECT_TRUE(plugins_.IsPluginLoaded("elsewhere/fakesp.so"));
    EXPECT_FALSE(plugins_.LoadPlugin(path, providers));  // already loaded
    EXPECT_EQ(providers.count("fakesp"), 1u);
    providers.clear();  // unloading needs the plug-in's providers gone first
    EXPECT_TRUE(plugins_.UnloadPlugin(path));
    // A second unload of the same name fails, because the first one already removed it.
    EXPECT_FALSE(plugins_.UnloadPlugin(path));
    EXPECT_FALSE(plugins_.IsPluginLoaded(path));

    Scan();
    EXPECT_EQ(plugins_.SpProviders().size(), 1u);
    // ClearPlugins empties both the library table and the provider maps.
    plugins_.ClearPlugins();
    EXPECT_TRUE(plugins_.Libraries().empty());
    EXPECT_TRUE(plugins_.SpProviders().empty());
}

// An empty path is rejected with a fixed message, and no library object is returned.
TEST_F(DriverPluginsTest, EmptyPathIsRefused) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(PluginLibrary::Load(""), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to load library: Empty path\n");
}

}  // namespace

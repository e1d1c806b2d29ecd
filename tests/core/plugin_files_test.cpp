// The file rules of the plug-in folders.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/plugin_files.h"
#include "support/test_support.h"

namespace {

using tavtest::TempDir;
using tavtest::WriteFile;

// The name is the text after the last '/' or '\\', without whatever follows its last dot; dots in
// folder names never count, and an empty path gives an empty name.
TEST(PluginFiles, NameIsTheFileNameWithoutItsLastExtension) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"./SPPlugins/modbus.so", "modbus"},
        {"./SPPlugins/a.b.so", "a.b"},
        {"modbus.so", "modbus"},
        {"./SPPlugins/so", "so"},          // the '.' of "./" is not in the file name
        {"dir.d/plain", "plain"},
        {"C:\\plugins\\win.so", "win"},
        {"", ""},
    };
    for (const auto& [path, name] : cases) EXPECT_EQ(PluginNameFromPath(path), name) << path;
}

// ".so" is appended only when the file name has no dot at all; any existing extension is kept as
// it is, so "x.so.1" and "a.b" are unchanged.
TEST(PluginFiles, PathWithoutExtensionGetsDotSo) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"./SPPlugins/so", "./SPPlugins/so.so"},
        {"./SPPlugins/modbus.so", "./SPPlugins/modbus.so"},
        {"./SPPlugins/x.so.1", "./SPPlugins/x.so.1"},
        {"dir.d/plain", "dir.d/plain.so"},
        {"plain", "plain.so"},
        {"a.b", "a.b"},
    };
    for (const auto& [path, resolved] : cases)
        EXPECT_EQ(ResolvePluginPath(path), resolved) << path;
}

// One folder with matching, near-miss and nested files: a folder named "y.so" and a ".so" file two
// levels down.
class ListFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"a.so", "x.SO", "x.so.1", "so", "notes.txt", "b.so"})
            WriteFile(dir_ / name, "x");
        WriteFile(dir_ / "y.so/inner.so", "x");  // a folder whose name ends in .so
        WriteFile(dir_ / "sub/deep/c.so", "x");
    }
    static std::vector<std::string> Sorted(std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        return v;
    }
    TempDir dir_{"tav-listfiles"};
};

// Results are appended to what the vector already holds ("kept" survives); only exact,
// case-sensitive matches count, and the extension-less "so" is listed too.
TEST_F(ListFilesTest, TakesOnlyExactExtensionDirectlyInTheFolder) {
    std::vector<std::string> out{"kept"};
    ListFiles(out, dir_.path(), "so", false);
    EXPECT_EQ(Sorted(out), Sorted({"kept", dir_ / "a.so", dir_ / "b.so", dir_ / "so"}));
}

// Recursing also enters "y.so", so its inner.so is found as well.
TEST_F(ListFilesTest, RecursiveScanQueuesFoldersBreadthFirst) {
    std::vector<std::string> out;
    ListFiles(out, dir_.path(), "so", true);
    EXPECT_EQ(Sorted(out), Sorted({dir_ / "a.so", dir_ / "b.so", dir_ / "so",
                                   dir_ / "y.so/inner.so", dir_ / "sub/deep/c.so"}));
    // Breadth first: the deepest file comes last.
    EXPECT_EQ(out.back(), dir_ / "sub/deep/c.so");
}

// An empty extension takes all six top-level files but no folders, and does not recurse.
TEST_F(ListFilesTest, EmptyExtensionTakesEveryFile) {
    std::vector<std::string> out;
    ListFiles(out, dir_.path(), "", false);
    EXPECT_EQ(out.size(), 6u);
}

// A missing folder prints one stderr line and leaves the output vector exactly as it was.
TEST(ListFiles, MissingFolderIsReportedAndChangesNothing) {
    TempDir dir("tav-listfiles");
    const std::string missing = dir / "nowhere";
    std::vector<std::string> out{"kept"};
    testing::internal::CaptureStderr();
    ListFiles(out, missing, "so", false);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Could not open \"" + missing + "\" directory.\n");
    EXPECT_EQ(out, std::vector<std::string>{"kept"});
}

}  // namespace

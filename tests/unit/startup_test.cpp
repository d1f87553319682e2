// The start-up every program shares: the bench's layers or the system's, installed for the life
// of what Start returns, and a refused bench file installing nothing.
#include <gtest/gtest.h>

#include <cstdint>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "platform/comm/comm.h"
#include "platform/devices/devices.h"
#include "platform/usb/usb.h"
#include "sim/bench.h"
#include "startup/startup.h"

namespace {

namespace fs = std::filesystem;

// Which layer each interface has installed, by identity.
struct Installed {
    // Default initialisers read the current layers when an Installed is constructed, so merely
    // declaring one takes the snapshot. The addresses are only compared, never followed, so a
    // snapshot may outlive the layers it names.
    const void* ports = &platform::comm::Current();
    const void* devices = &platform::devices::Current();
    const void* usb = &platform::usb::Current();
};

// The COM names the installed device layer lists.
std::wstring ListedNames() {
    wchar_t buffer[4096] = {};
    std::uint32_t error = 0;
    const std::uint32_t n = platform::devices::Current().QueryDosDevice(buffer, 4096, &error);
    std::wstring names;
    // The buffer holds names one after another, each ended by a NUL. A step passes the name and
    // its NUL: for "COM1" then "COM12", i goes 0, 5, 11, and an empty name or the count n ends the
    // walk. With n at 0 the result is empty.
    for (std::uint32_t i = 0; i < n && buffer[i] != L'\0'; i += static_cast<std::uint32_t>(std::wcslen(buffer + i)) + 1) {
        // The space after each name lets a search for "COM1 " miss "COM12 ".
        if (std::wcsncmp(buffer + i, L"COM", 3) == 0) names += std::wstring(buffer + i) + L" ";
    }
    return names;
}

// A folder of this test's own for bench files, removed with it.
class StartupFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // The running test's name is part of the path, so the tests of this fixture don't share a
        // folder.
        m_folder = fs::temp_directory_path() /
                   ("quintara-startup-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        // Clears what an interrupted run may have left; a folder that doesn't exist is no error
        // here.
        fs::remove_all(m_folder);
        fs::create_directories(m_folder);
    }
    void TearDown() override { fs::remove_all(m_folder); }
    std::string Write(const std::string& name, const std::string& text) {
        const fs::path path = m_folder / name;
        // The stream is a temporary, closed at the end of this statement, so the text is written
        // out before the path is handed to a loader.
        std::ofstream(path, std::ios::binary) << text;
        return path.string();
    }
    fs::path m_folder;
};

TEST(Startup, TheBenchsLayersLiveAsLongAsWhatStartGives) {
    const struct {
        const char* what;
        std::string benchFile;
    } cases[] = {
        {"the built-in bench", ""},
        {"a bench file", std::string(QUINTARA_BENCHES_DIR) + "/no-wire.json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string error, loaderError;
        // A second bench, made from the same source as the one Start will use, gives the name and
        // the DUT to expect.
        const std::unique_ptr<sim::Bench> expected =
            c.benchFile.empty() ? sim::Bench::Default() : sim::Bench::LoadFile(c.benchFile, &loaderError);
        ASSERT_NE(expected, nullptr) << loaderError;

        // Taken before Start, since these are the layers that must be back once its result is
        // destroyed.
        const Installed before;
        const std::wstring namesBefore = ListedNames();
        std::unique_ptr<startup::Platform> layers = startup::Start({true, c.benchFile}, &error);
        ASSERT_NE(layers, nullptr) << error;
        ASSERT_NE(layers->VirtualBench(), nullptr);
        EXPECT_EQ(layers->VirtualBench()->Name(), expected->Name());
        const Installed during;
        EXPECT_NE(during.ports, before.ports);
        EXPECT_NE(during.devices, before.devices);
        EXPECT_NE(during.usb, before.usb);
        // The lists are the bench's: its DUT is among them.
        const std::wstring dut = expected->GetRoles().dut;
        // An empty DUT would make the search below look for a lone space, which any listed name
        // would satisfy.
        ASSERT_FALSE(dut.empty());
        EXPECT_NE(ListedNames().find(dut + L" "), std::wstring::npos) << "DUT not listed";

        // Destroying the result is what uninstalls; no separate stop call is made.
        layers.reset();
        const Installed after;
        EXPECT_EQ(after.ports, before.ports);
        EXPECT_EQ(after.devices, before.devices);
        EXPECT_EQ(after.usb, before.usb);
        EXPECT_EQ(ListedNames(), namesBefore);
    }
}

// The table is built inside the test because Write needs the folder SetUp has made. The first path
// is deliberately never written.
TEST_F(StartupFiles, ARefusedBenchFileInstallsNothingAndSaysWhatTheLoaderSays) {
    const struct {
        const char* what;
        std::string path;
    } cases[] = {
        {"no such file", (m_folder / "missing.json").string()},
        {"not JSON", Write("broken.json", "{\n  \"name\": \"broken\",\n  \"ports\": [\n")},
        {"an unknown key", Write("odd.json", "{\"name\": \"odd\", \"colour\": 3}\n")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string loaderError;
        ASSERT_EQ(sim::Bench::LoadFile(c.path, &loaderError), nullptr);
        // Start's message is compared with this one, so it must hold text: two empty strings would
        // match and prove nothing.
        ASSERT_FALSE(loaderError.empty());

        const Installed before;
        std::string error;
        EXPECT_EQ(startup::Start({true, c.path}, &error), nullptr);
        EXPECT_EQ(error, loaderError);
        const Installed after;
        EXPECT_EQ(after.ports, before.ports);
        EXPECT_EQ(after.devices, before.devices);
        EXPECT_EQ(after.usb, before.usb);
    }
}

TEST(Startup, WithoutAVirtualBenchTheSystemsLayersAreInstalledAndRemoved) {
    // Nothing is opened: the system's serial ports are not the test's to touch.
    const Installed before;
    std::string error;
    std::unique_ptr<startup::Platform> layers = startup::Start({false, ""}, &error);
    ASSERT_NE(layers, nullptr) << error;
    // Success leaves the error string untouched or empty, and a null VirtualBench tells callers
    // that no bench is behind the layers.
    EXPECT_TRUE(error.empty());
    EXPECT_EQ(layers->VirtualBench(), nullptr);
    const Installed during;
    // The system's layers are objects of their own too, distinct from whatever is current before
    // any start, so installing them shows as a change of address.
    EXPECT_NE(during.ports, before.ports);
    EXPECT_NE(during.devices, before.devices);
    EXPECT_NE(during.usb, before.usb);
    layers.reset();
    const Installed after;
    EXPECT_EQ(after.ports, before.ports);
    EXPECT_EQ(after.devices, before.devices);
    EXPECT_EQ(after.usb, before.usb);
}

}  // namespace

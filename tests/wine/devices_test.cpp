// The Win32 device and USB layers under wine: the DOS device names a prefix maps, the platform
// check, the port notices (from DOS names the tests define and the device-change messages they
// send to the layer's window, as the system would), SetupAPI's lists, and the driver requests'
// waits, time-outs and cancellation on a named pipe, a device of the tests' own making.
//
// Environment: QUINTARA_WINE_COM_A and QUINTARA_WINE_COM_B name two COM ports the prefix maps in
// HKLM\Software\Wine\Ports (scripts/wine-serial.sh makes them); the tests that need them skip
// when they are unset. What wine cannot show (a real arrival, a bridge's driver) skips with the
// reason.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/afx/afx.h"
#include "platform/afx/headless.h"
#include "platform/wait/wait.h"
#include "platform/devices/win32.h"
#include "platform/usb/win32.h"
#include "res/resource.h"
#include "tests/support/notice_recorder.h"

namespace {

namespace afx = platform::afx;
namespace devices = platform::devices;
namespace usb = platform::usb;
using namespace std::chrono_literals;

// ---- a window of the framework that writes down its device notices ----
// (Before <windows.h>: its macros take the framework's names of messages and buttons.)

using noticetest::Notice;
using noticetest::Recorder;
using noticetest::RunningRecorder;

// How long a notice may take to come.
constexpr auto kNoticeWait = 5s;

devices::DevBroadcastDeviceInterface ComPortFilter() {
    devices::DevBroadcastDeviceInterface filter{};
    filter.dbcc_size = 32;
    filter.dbcc_devicetype = devices::DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_classguid = devices::GUID_DEVINTERFACE_COMPORT;
    return filter;
}

// The registration the dialog makes: every interface class, to its window.
devices::HDEVNOTIFY RegisterAsTheDialogDoes(devices::Devices& layer, Recorder& window) {
    return layer.RegisterDeviceNotification(window.GetSafeHwnd(), ComPortFilter(),
                                            devices::DEVICE_NOTIFY_WINDOW_HANDLE |
                                                devices::DEVICE_NOTIFY_ALL_INTERFACE_CLASSES);
}

std::string Narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

// The interface notice, then the port notice, of one port arriving or leaving.
void ExpectNoticesOf(Recorder& window, afx::WPARAM event, const std::wstring& port) {
    const std::optional<Notice> first = window.Next(kNoticeWait);
    ASSERT_TRUE(first.has_value()) << "no interface notice for " << Narrow(port);
    EXPECT_EQ(first->type, devices::DBT_DEVTYP_DEVICEINTERFACE);
    EXPECT_EQ(first->event, event);
    EXPECT_EQ(first->classGuid, devices::GUID_DEVINTERFACE_COMPORT);
    EXPECT_TRUE(first->name.ends_with(L"#{86e0d1e0-8089-11d0-9ce4-08003e301f73}")) << Narrow(first->name);
    EXPECT_NE(first->name.find(L"#" + port + L"#"), std::wstring::npos) << Narrow(first->name);
    const std::optional<Notice> second = window.Next(kNoticeWait);
    ASSERT_TRUE(second.has_value()) << "no port notice for " << Narrow(port);
    EXPECT_EQ(second->type, devices::DBT_DEVTYP_PORT);
    EXPECT_EQ(second->event, event);
    EXPECT_EQ(second->name, port);
}

constexpr afx::WPARAM kArrival = devices::DBT_DEVICEARRIVAL;
constexpr afx::WPARAM kRemoval = devices::DBT_DEVICEREMOVECOMPLETE;

// The names of the layer's QueryDosDevice, read by the dialog's walk: a buffer that doubles until
// the list fits. *stored: the count the layer gave.
std::vector<std::wstring> DosNames(devices::Devices& layer, std::uint32_t* stored = nullptr) {
    std::vector<wchar_t> buffer(64);
    std::uint32_t count = 0;
    for (;;) {
        std::uint32_t error = 0;
        count = layer.QueryDosDevice(buffer.data(), static_cast<std::uint32_t>(buffer.size()), &error);
        if (count != 0) break;
        EXPECT_EQ(error, devices::ERROR_INSUFFICIENT_BUFFER);
        if (error != devices::ERROR_INSUFFICIENT_BUFFER || buffer.size() > (1u << 22)) return {};
        buffer.resize(buffer.size() * 2);
    }
    if (stored != nullptr) *stored = count;
    std::vector<std::wstring> names;
    for (const wchar_t* name = buffer.data(); *name != L'\0'; name += names.back().size() + 1) names.emplace_back(name);
    return names;
}

bool Lists(const std::vector<std::wstring>& names, const std::wstring& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

std::optional<std::wstring> PortOfEnvironment(const char* variable) {
    const char* value = std::getenv(variable);
    if (value == nullptr || *value == '\0') return std::nullopt;
    const std::string text(value);
    return std::wstring(text.begin(), text.end());
}

}  // namespace

// The system's own calls, for what the tests do around the layers. From here the framework's
// names that the system's headers make macros of are written as the system's.
#include <windows.h>
#undef QueryDosDevice
#undef RegisterDeviceNotification

namespace {

// The layers' codes, as the system's headers spell them (the same values).
constexpr std::uint32_t kSuccess = ERROR_SUCCESS;
constexpr std::uint32_t kNoMoreItems = ERROR_NO_MORE_ITEMS;
constexpr std::uint32_t kInsufficientBuffer = ERROR_INSUFFICIENT_BUFFER;
constexpr std::uint32_t kInvalidParameter = ERROR_INVALID_PARAMETER;
constexpr std::uint32_t kPipeConnected = ERROR_PIPE_CONNECTED;

// ---- DOS device names and the platform check ----

TEST(DosDeviceNames, ListTheComPortsThePrefixMapsEachZeroTerminatedEndedByAnEmptyName) {
    const std::optional<std::wstring> a = PortOfEnvironment("QUINTARA_WINE_COM_A");
    const std::optional<std::wstring> b = PortOfEnvironment("QUINTARA_WINE_COM_B");
    if (!a || !b) GTEST_SKIP() << "QUINTARA_WINE_COM_A/_B are unset: no COM ports mapped in the prefix";
    devices::Win32Devices layer;
    std::uint32_t stored = 0;
    const std::vector<std::wstring> names = DosNames(layer, &stored);
    EXPECT_TRUE(Lists(names, *a)) << Narrow(*a) << " is not among the DOS device names";
    EXPECT_TRUE(Lists(names, *b)) << Narrow(*b) << " is not among the DOS device names";
    // The count is every name with its zero and the empty name's zero, nothing more.
    std::size_t characters = 1;
    for (const std::wstring& name : names) characters += name.size() + 1;
    EXPECT_EQ(stored, characters);
}

TEST(DosDeviceNames, ABufferTooSmallForTheListGetsNothingButTheCode) {
    devices::Win32Devices layer;
    std::uint32_t stored = 0;
    DosNames(layer, &stored);
    ASSERT_GT(stored, 1u) << "the prefix has no DOS device names at all";
    for (const std::uint32_t size : {1u, 2u, stored / 2, stored - 1}) {
        SCOPED_TRACE(size);
        std::vector<wchar_t> buffer(stored, L'x');
        std::uint32_t error = 0;
        EXPECT_EQ(layer.QueryDosDevice(buffer.data(), size, &error), 0u);
        EXPECT_EQ(error, kInsufficientBuffer);
    }
    std::uint32_t error = 0;
    EXPECT_EQ(layer.QueryDosDevice(nullptr, stored, &error), 0u);
    EXPECT_EQ(error, kInvalidParameter);
}

TEST(DosDeviceNames, TheSystemIsOfTheNtFamily) {
    devices::Win32Devices layer;
    EXPECT_TRUE(layer.IsNtPlatform());
}

// ---- notices ----

// The process's top-level windows: the system's broadcasts reach the layer's window among them.
std::vector<HWND> TopLevelWindowsOfThisProcess() {
    std::vector<HWND> windows;
    EnumWindows(
        [](HWND window, LPARAM found) -> BOOL {
            DWORD process = 0;
            GetWindowThreadProcessId(window, &process);
            if (process == GetCurrentProcessId()) reinterpret_cast<std::vector<HWND>*>(found)->push_back(window);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&windows));
    return windows;
}

// What the system sends of a device change: the port broadcast to every top-level window, or the
// COM-port interface notice to the windows registered for it (here, as the layer's is among them,
// to every top-level window too).
enum class Tell { PortBroadcast, InterfaceNotice };

void TellTheSystemsNotice(Tell tell, WPARAM event, const std::wstring& port) {
    devices::DevBroadcastPort portRecord;
    std::copy(port.begin(), port.end(), portRecord.dbcp_name);
    // A record with the interface path in place, as the system makes it.
    const std::wstring path = L"\\\\?\\ACPI#PNP0501#" + port + L"#{86e0d1e0-8089-11d0-9ce4-08003e301f73}";
    std::vector<std::uint64_t> interfaceRecord(8 + path.size());
    auto* head = reinterpret_cast<devices::DevBroadcastDeviceInterface*>(interfaceRecord.data());
    head->dbcc_size = static_cast<std::uint32_t>(offsetof(devices::DevBroadcastDeviceInterface, dbcc_name) +
                                                 (path.size() + 1) * sizeof(wchar_t));
    head->dbcc_devicetype = devices::DBT_DEVTYP_DEVICEINTERFACE;
    head->dbcc_classguid = devices::GUID_DEVINTERFACE_COMPORT;
    std::copy(path.begin(), path.end(), head->dbcc_name);
    const LPARAM record = tell == Tell::PortBroadcast ? reinterpret_cast<LPARAM>(&portRecord)
                                                       : reinterpret_cast<LPARAM>(head);
    for (HWND window : TopLevelWindowsOfThisProcess()) {
        DWORD_PTR answer = 0;
        SendMessageTimeoutW(window, WM_DEVICECHANGE, event, record, SMTO_BLOCK, 10000, &answer);
    }
}

// A DOS name of the tests' own, to a device that is no port; taken away at the end.
class DefinedName {
public:
    explicit DefinedName(std::wstring name) : m_name(std::move(name)) {
        m_defined = DefineDosDeviceW(DDD_RAW_TARGET_PATH, m_name.c_str(), kTarget) != FALSE;
        m_error = m_defined ? 0 : GetLastError();
    }
    ~DefinedName() { Remove(); }

    bool Defined() const { return m_defined; }
    DWORD Error() const { return m_error; }

    void Remove() {
        if (m_defined) {
            DefineDosDeviceW(DDD_RAW_TARGET_PATH | DDD_REMOVE_DEFINITION | DDD_EXACT_MATCH_ON_REMOVE, m_name.c_str(),
                             kTarget);
        }
        m_defined = false;
    }

private:
    static constexpr const wchar_t* kTarget = L"\\Device\\Null";
    std::wstring m_name;
    bool m_defined = false;
    DWORD m_error = 0;
};

class Notices : public ::testing::Test {
protected:
    void SetUp() override {
        layer = std::make_unique<devices::Win32Devices>();
        ASSERT_TRUE(layer->Watching()) << "the layer made no window";
    }

    // A COM name the system does not know yet; empty when none is left. One digit: wine 8 keeps
    // no more than four characters of a name that DefineDosDeviceW makes intact (it lists "COM45"
    // as "COM40", and cannot look it up).
    std::wstring FreeComName() {
        const std::vector<std::wstring> names = DosNames(*layer);
        for (unsigned number = 2; number <= 9; ++number) {
            std::wstring name = L"COM" + std::to_wstring(number);
            if (!Lists(names, name)) return name;
        }
        return {};
    }

    // Defines the name and sees it listed, or says why the test cannot go on.
    bool Define(DefinedName& name, const std::wstring& text) {
        if (text.empty()) {
            m_skipReason = "every one-digit COM name is taken in this prefix";
            return false;
        }
        if (!name.Defined()) {
            m_skipReason = "wine cannot define DOS device names here (error " + std::to_string(name.Error()) + ")";
            return false;
        }
        if (!Lists(DosNames(*layer), text)) {
            m_skipReason = "the DOS device list does not show a name defined at run time";
            return false;
        }
        return true;
    }

    std::unique_ptr<devices::Win32Devices> layer;
    std::string m_skipReason;
};

TEST_F(Notices, ARegistrationComesAndGoesCleanlyAndALayerCanFollowAnother) {
    RunningRecorder window;
    const devices::HDEVNOTIFY registration = RegisterAsTheDialogDoes(*layer, window.recorder);
    ASSERT_NE(registration, nullptr);
    EXPECT_EQ(layer->RegisterDeviceNotification(nullptr, ComPortFilter(), 0), nullptr);
    devices::DevBroadcastDeviceInterface notAnInterfaceFilter = ComPortFilter();
    notAnInterfaceFilter.dbcc_devicetype = devices::DBT_DEVTYP_PORT;
    EXPECT_EQ(layer->RegisterDeviceNotification(window.recorder.GetSafeHwnd(), notAnInterfaceFilter, 0), nullptr);
    EXPECT_TRUE(layer->UnregisterDeviceNotification(registration));
    EXPECT_FALSE(layer->UnregisterDeviceNotification(registration));

    // The window and its thread go with the layer; the next layer makes its own.
    const std::size_t withLayer = TopLevelWindowsOfThisProcess().size();
    layer.reset();
    EXPECT_LT(TopLevelWindowsOfThisProcess().size(), withLayer) << "the layer's window outlived it";
    devices::Win32Devices next;
    EXPECT_TRUE(next.Watching());
    EXPECT_EQ(TopLevelWindowsOfThisProcess().size(), withLayer);
}

class NoticesByWhatTheSystemTells : public Notices, public ::testing::WithParamInterface<Tell> {};

TEST_P(NoticesByWhatTheSystemTells, APortNameThatComesAndGoesIsAnnouncedOnceEachWay) {
    RunningRecorder window;
    ASSERT_NE(RegisterAsTheDialogDoes(*layer, window.recorder), nullptr);
    const std::wstring port = FreeComName();
    DefinedName name(port);
    if (!Define(name, port)) GTEST_SKIP() << m_skipReason;

    // The system tells of one change more than once (an interface notice and the port broadcast).
    TellTheSystemsNotice(GetParam(), kArrival, port);
    TellTheSystemsNotice(GetParam(), kArrival, port);
    ExpectNoticesOf(window.recorder, kArrival, port);

    name.Remove();
    TellTheSystemsNotice(GetParam(), kRemoval, port);
    // The next notice is this removal, not the arrival again.
    ExpectNoticesOf(window.recorder, kRemoval, port);
    EXPECT_FALSE(Lists(DosNames(*layer), port));
}

INSTANTIATE_TEST_SUITE_P(Tells, NoticesByWhatTheSystemTells,
                         ::testing::Values(Tell::PortBroadcast, Tell::InterfaceNotice),
                         [](const ::testing::TestParamInfo<Tell>& info) {
                             return info.param == Tell::PortBroadcast ? "PortBroadcast" : "InterfaceNotice";
                         });

TEST_F(Notices, ANameThatChangedWithoutANoticeOfItsOwnIsAnnouncedAtTheNext) {
    RunningRecorder window;
    const std::wstring quiet = FreeComName();
    DefinedName quietName(quiet);
    if (!Define(quietName, quiet)) GTEST_SKIP() << m_skipReason;
    const std::wstring told = FreeComName();
    DefinedName toldName(told);
    if (!Define(toldName, told)) GTEST_SKIP() << m_skipReason;

    TellTheSystemsNotice(Tell::PortBroadcast, kArrival, told);
    // Unregistered: the port notices only, one for each name.
    std::vector<std::wstring> announced;
    for (int i = 0; i < 2; ++i) {
        const std::optional<Notice> notice = window.recorder.Next(kNoticeWait);
        ASSERT_TRUE(notice.has_value()) << "only " << i << " port notices";
        EXPECT_EQ(notice->type, devices::DBT_DEVTYP_PORT);
        EXPECT_EQ(notice->event, kArrival);
        announced.push_back(notice->name);
    }
    std::vector<std::wstring> defined{quiet, told};
    std::sort(announced.begin(), announced.end());
    std::sort(defined.begin(), defined.end());
    EXPECT_EQ(announced, defined);
}

TEST_F(Notices, ANoticeWithNoChangeBehindItIsNotPassedOn) {
    RunningRecorder window;
    ASSERT_NE(RegisterAsTheDialogDoes(*layer, window.recorder), nullptr);
    TellTheSystemsNotice(Tell::PortBroadcast, kArrival, FreeComName());
    TellTheSystemsNotice(Tell::InterfaceNotice, kRemoval, FreeComName());
    const std::optional<Notice> notice = window.recorder.Next(2s);
    EXPECT_FALSE(notice.has_value()) << "a notice of " << Narrow(notice->name);
}

TEST(RealArrivals, SkippedUnderWine) {
    GTEST_SKIP() << "wine has no serial port that arrives or leaves: the system's own notices of a real device "
                    "cannot be shown here";
}

// ---- SetupAPI ----

// A class no driver serves.
constexpr platform::Guid kUnservedClass{0x5A17E0C3, 0x2B44, 0x4E1D, {0x9A, 0x61, 0x0F, 0x3C, 0x77, 0x21, 0xB8, 0x4E}};

TEST(SetupApi, ThePresentUsbDevicesAreAListWhoseWalkEndsCleanly) {
    usb::Win32Usb layer;
    usb::DeviceList* list = layer.GetPresentUsbDevices();
    ASSERT_NE(list, nullptr) << "error " << layer.LastOsError();
    std::uint32_t index = 0;
    for (;; ++index) {
        std::uint32_t required = 0;
        const std::uint32_t asked = layer.GetUsbDeviceId(list, index, nullptr, 0, &required);
        if (asked == ERROR_NO_MORE_ITEMS) break;
        if (asked == ERROR_GEN_FAILURE) continue;
        // A device: the text protocol, asked for the size and then for the text.
        ASSERT_EQ(asked, kInsufficientBuffer);
        std::wstring id(required, L'?');
        ASSERT_EQ(layer.GetUsbDeviceId(list, index, id.data(), required, nullptr), kSuccess);
        EXPECT_EQ(id.back(), L'\0');
        EXPECT_TRUE(id.starts_with(L"USB\\")) << Narrow(id);
    }
    EXPECT_EQ(layer.GetUsbDeviceId(list, index + 1, nullptr, 0, nullptr), kNoMoreItems);
    wchar_t buffer[8];
    EXPECT_EQ(layer.GetUsbDeviceId(nullptr, 0, buffer, 8, nullptr), kInvalidParameter);
    EXPECT_EQ(layer.GetUsbDeviceId(list, 0, nullptr, 8, nullptr), kInvalidParameter);
    layer.DestroyDeviceList(list);
    layer.DestroyDeviceList(nullptr);
}

TEST(SetupApi, AClassWithoutInterfacesIsAnEmptyListNotAFailure) {
    usb::Win32Usb layer;
    usb::InterfaceList* list = layer.GetPresentInterfaces(kUnservedClass);
    ASSERT_NE(list, nullptr) << "error " << layer.LastOsError();
    char text[16];
    std::uint32_t required = 77;
    EXPECT_EQ(layer.EnumInterface(list, 0), kNoMoreItems);
    EXPECT_EQ(layer.GetInterfacePath(list, 0, nullptr, 0, &required), kNoMoreItems);
    EXPECT_EQ(layer.GetInterfaceInstanceId(list, 0, text, sizeof text, &required),
              kNoMoreItems);
    EXPECT_EQ(layer.GetInterfaceLocation(list, 3, text, sizeof text, &required),
              kNoMoreItems);
    EXPECT_EQ(required, 77u) << "a failed query wrote its size";
    EXPECT_EQ(layer.GetInterfacePath(list, 0, nullptr, 4, nullptr), kInvalidParameter);
    EXPECT_EQ(layer.EnumInterface(nullptr, 0), kInvalidParameter);
    layer.DestroyInterfaceList(list);
    layer.DestroyInterfaceList(nullptr);
}

TEST(SetupApi, TheMembersOfAClassWithInterfacesAnswerByTheTextProtocol) {
    // Wine has no bridge driver; the COM-port class is the one it may fill (with the prefix's ports).
    usb::Win32Usb layer;
    usb::InterfaceList* list = layer.GetPresentInterfaces(devices::GUID_DEVINTERFACE_COMPORT);
    ASSERT_NE(list, nullptr) << "error " << layer.LastOsError();
    if (layer.EnumInterface(list, 0) != ERROR_SUCCESS) {
        layer.DestroyInterfaceList(list);
        GTEST_SKIP() << "wine lists no device interfaces of any class here: no bridge driver, no COM-port interfaces";
    }
    std::uint32_t count = 0;
    for (std::uint32_t index = 0; layer.EnumInterface(list, index) != ERROR_NO_MORE_ITEMS; ++index) {
        SCOPED_TRACE(index);
        ++count;
        std::uint32_t required = 0;
        ASSERT_EQ(layer.GetInterfacePath(list, index, nullptr, 0, &required),
                  kInsufficientBuffer);
        ASSERT_GT(required, 1u);
        std::string path(required, '?');
        EXPECT_EQ(layer.GetInterfacePath(list, index, path.data(), required - 1, nullptr),
                  kInsufficientBuffer);
        EXPECT_EQ(path, std::string(required, '?')) << "a query that failed wrote into the buffer";
        ASSERT_EQ(layer.GetInterfacePath(list, index, path.data(), required, nullptr),
                  kSuccess);
        EXPECT_TRUE(path.starts_with("\\\\?\\")) << path;
        char id[256] = {};
        ASSERT_EQ(layer.GetInterfaceInstanceId(list, index, id, sizeof id, &required),
                  kSuccess);
        EXPECT_EQ(required, std::strlen(id) + 1);
        EXPECT_GT(std::strlen(id), 0u);
        char location[512] = {};
        const std::uint32_t located = layer.GetInterfaceLocation(list, index, location, sizeof location, &required);
        EXPECT_TRUE(located == ERROR_SUCCESS || located == ERROR_GEN_FAILURE) << located;
        if (located == ERROR_SUCCESS) {
            EXPECT_EQ(required, std::strlen(location) + 1);
        }
    }
    EXPECT_GE(count, 1u);
    layer.DestroyInterfaceList(list);
}

TEST(SetupApi, ABridgeDriverIsSkippedUnderWine) {
    GTEST_SKIP() << "wine has no bridge driver: its interfaces, device files and requests need Windows and a bridge";
}

// ---- device files and driver requests ----

TEST(DeviceFiles, APathThatNamesNoDeviceFailsToOpenWithTheSystemsError) {
    usb::Win32Usb layer;
    for (const char* path : {"\\\\?\\usb#vid_0000&pid_0000#none#{5a17e0c3-2b44-4e1d-9a61-0f3c7721b84e}",
                             "\\\\.\\QuintaraNoSuchDevice", "C:\\no such directory\\file"}) {
        SCOPED_TRACE(path);
        const HANDLE direct = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                          nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
        const DWORD systemError = GetLastError();
        ASSERT_EQ(direct, INVALID_HANDLE_VALUE);
        EXPECT_EQ(layer.OpenDeviceFile(path), usb::InvalidDeviceFile);
        EXPECT_NE(layer.LastOsError(), 0u);
        EXPECT_EQ(layer.LastOsError(), systemError);
    }
    EXPECT_EQ(layer.OpenDeviceFile(""), usb::InvalidDeviceFile);
    EXPECT_EQ(layer.OpenDeviceFile(std::string_view("\\\\.\\NUL\0x", 9)), usb::InvalidDeviceFile);
}

TEST(DeviceFiles, RequestsOnNoFileAreRefusedAndTheSyncOnesFail) {
    usb::Win32Usb layer;
    std::uint8_t block[64] = {};
    EXPECT_EQ(layer.IoControl(usb::InvalidDeviceFile, 0x220020, block, 38, block, 64, 100ms).status,
              usb::Status::Refused);
    EXPECT_EQ(layer.IoControlSync(usb::InvalidDeviceFile, 0x220020, block, 38, block, 64).status,
              usb::Status::Failed);
    layer.CloseDeviceFile(usb::InvalidDeviceFile);
}

// The server end of a named pipe, opened for overlapped I/O: its "listen" control request waits
// for a client, so it stays pending as long as the tests want.
class PipeRequests : public ::testing::Test {
protected:
    static constexpr DWORD kListen = 0x00110008;  // FSCTL_PIPE_LISTEN, what ConnectNamedPipe sends

    void SetUp() override {
        m_name = "\\\\.\\pipe\\quintara-devices-test-" + std::to_string(GetCurrentProcessId());
        server = CreateNamedPipeA(m_name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                  PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 1, 512, 512, 0, nullptr);
        ASSERT_NE(server, INVALID_HANDLE_VALUE) << GetLastError();
        file = reinterpret_cast<usb::DeviceFile>(server);
    }

    void TearDown() override {
        platform::wait::ResumeWorkerWaits();
        if (client != INVALID_HANDLE_VALUE) CloseHandle(client);
        if (server != INVALID_HANDLE_VALUE) CloseHandle(server);
    }

    // A client of the pipe; false when none can connect (no listening instance).
    bool Connect() {
        client = CreateFileA(m_name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        return client != INVALID_HANDLE_VALUE;
    }

    // A client that sends requests of its own: opened for overlapped I/O, reading whole messages.
    bool ConnectForRequests() {
        client = CreateFileA(m_name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OVERLAPPED, nullptr);
        DWORD mode = PIPE_READMODE_MESSAGE;
        return client != INVALID_HANDLE_VALUE && SetNamedPipeHandleState(client, &mode, nullptr, nullptr);
    }

    // One read or write on the server end, given up (and cancelled) after 10 s; the bytes moved,
    // or nothing.
    std::optional<DWORD> OnTheServer(bool write, void* data, DWORD size) {
        OVERLAPPED overlapped{};
        overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        const BOOL issued = write ? WriteFile(server, data, size, nullptr, &overlapped)
                                  : ReadFile(server, data, size, nullptr, &overlapped);
        DWORD moved = 0;
        BOOL done = FALSE;
        if (issued || GetLastError() == ERROR_IO_PENDING) {
            if (WaitForSingleObject(overlapped.hEvent, 10000) != WAIT_OBJECT_0) CancelIoEx(server, &overlapped);
            done = GetOverlappedResult(server, &overlapped, &moved, TRUE);
        }
        CloseHandle(overlapped.hEvent);
        if (!done) return std::nullopt;
        return moved;
    }

    usb::Win32Usb layer;
    HANDLE server = INVALID_HANDLE_VALUE;
    HANDLE client = INVALID_HANDLE_VALUE;
    usb::DeviceFile file = usb::InvalidDeviceFile;

private:
    std::string m_name;
};

TEST_F(PipeRequests, ARequestTheWaitGivesUpOnIsCancelledAndHasEndedWhenTheCallReturns) {
    for (const std::chrono::milliseconds wait : {0ms, -5ms, 30ms}) {
        SCOPED_TRACE(wait.count());
        const usb::IoResult result = layer.IoControl(file, kListen, nullptr, 0, nullptr, 0, wait);
        if (result.status == usb::Status::Refused && layer.LastOsError() == ERROR_INVALID_FUNCTION)
            GTEST_SKIP() << "this wine does not pass the pipe's listen request through DeviceIoControl";
        EXPECT_EQ(result.status, usb::Status::TimedOut);
        EXPECT_EQ(result.bytes, 0u);
    }
}

TEST_F(PipeRequests, CancellingTheWaitsEndsARequestThatWaitsWithoutLimit) {
    std::promise<usb::IoResult> done;
    std::future<usb::IoResult> result = done.get_future();
    std::thread worker(
        [&] { done.set_value(layer.IoControl(file, kListen, nullptr, 0, nullptr, 0, usb::WaitWithoutLimit)); });
    // Before or after the request is issued, the cancel ends it: no timing is relied on.
    std::this_thread::sleep_for(50ms);
    platform::wait::CancelWorkerWaits();
    const bool ended = result.wait_for(10s) == std::future_status::ready;
    if (!ended) CancelIoEx(server, nullptr);  // so that the worker can be joined
    worker.join();
    ASSERT_TRUE(ended) << "the cancel did not end the request";
    EXPECT_EQ(result.get().status, usb::Status::Cancelled);
}

TEST_F(PipeRequests, RequestsAfterTheCancelAreNotIssued) {
    platform::wait::CancelWorkerWaits();
    EXPECT_EQ(layer.IoControl(file, kListen, nullptr, 0, nullptr, 0, 10s).status, usb::Status::Cancelled);
    EXPECT_EQ(layer.IoControlSync(file, kListen, nullptr, 0, nullptr, 0).status, usb::Status::Cancelled);
}

TEST_F(PipeRequests, ARequestThatFailsAsItIsIssuedIsRefusedWithTheSystemsError) {
    ASSERT_TRUE(Connect());  // the client comes first: the listen fails at once
    const usb::IoResult result = layer.IoControl(file, kListen, nullptr, 0, nullptr, 0, 1s);
    EXPECT_EQ(result.status, usb::Status::Refused);
    EXPECT_EQ(layer.LastOsError(), kPipeConnected);
    EXPECT_EQ(layer.IoControlSync(file, kListen, nullptr, 0, nullptr, 0).status, usb::Status::Failed);
}

TEST_F(PipeRequests, ARequestThatCompletesWithinTheWaitGivesTheReplyAndItsSize) {
    static constexpr DWORD kTransceive = 0x0011C017;  // FSCTL_PIPE_TRANSCEIVE, what TransactNamedPipe sends
    ASSERT_TRUE(ConnectForRequests()) << GetLastError();
    const auto clientFile = reinterpret_cast<usb::DeviceFile>(client);
    struct Case {
        const char* name;
        std::optional<std::chrono::milliseconds> wait;  // none: IoControlSync
    };
    const Case cases[] = {{"no limit", usb::WaitWithoutLimit}, {"10 s", 10s}, {"sync", std::nullopt}};
    for (const Case& request : cases) {
        SCOPED_TRACE(request.name);
        char message[] = "ping";
        char reply[16] = {};
        std::future<usb::IoResult> result = std::async(std::launch::async, [&] {
            if (request.wait)
                return layer.IoControl(clientFile, kTransceive, message, 4, reply, sizeof reply, *request.wait);
            return layer.IoControlSync(clientFile, kTransceive, message, 4, reply, sizeof reply);
        });
        // The server takes the request (so it has been issued) and only then answers it.
        char taken[16] = {};
        const std::optional<DWORD> read = OnTheServer(false, taken, sizeof taken);
        if (!read) {
            CancelIoEx(client, nullptr);  // a request still waiting, so that the call returns
            const usb::IoResult refused = result.get();
            GTEST_SKIP() << "wine does not carry the pipe's transceive request (status "
                         << static_cast<int>(refused.status) << ", error " << layer.LastOsError() << ")";
        }
        EXPECT_EQ(std::string(taken, *read), "ping");
        char answer[] = "pong!";
        ASSERT_EQ(OnTheServer(true, answer, 5), std::optional<DWORD>(5));
        const usb::IoResult completed = result.get();
        EXPECT_EQ(completed.status, usb::Status::Ok);
        EXPECT_EQ(completed.bytes, 5u);
        EXPECT_EQ(std::string(reply, 5), "pong!");
    }
}

}  // namespace

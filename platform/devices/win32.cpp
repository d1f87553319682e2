// The device layer over Win32: QueryDosDeviceW and VerifyVersionInfoW as the system answers them,
// and the port notices from WM_DEVICECHANGE on a window watched on a thread of its own.
#include "platform/devices/win32.h"

#include <cstring>
#include <cwctype>
#include <future>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// After the layer's headers: the system's macros of the same names would rename their members.
#include <windows.h>
#include <dbt.h>
#include <setupapi.h>
#undef QueryDosDevice
#undef RegisterDeviceNotification

namespace platform::devices {
namespace {

constexpr wchar_t kWindowClass[] = L"QuintaraDeviceNotices";
constexpr UINT_PTR kRecheckTimer = 1;
constexpr UINT kRecheckMs = 1000;
constexpr std::wstring_view kInterfaceClassSuffix = L"#{86e0d1e0-8089-11d0-9ce4-08003e301f73}";

static_assert(sizeof(GUID) == sizeof(Guid));

GUID SystemGuid(const Guid& guid) {
    GUID system;
    std::memcpy(&system, &guid, sizeof system);
    return system;
}

// "COM" and a number, as the system spells it; other DOS names (drives, NUL, pipes) are no ports.
bool IsComName(std::wstring_view name) {
    if (name.size() < 4) return false;
    for (std::size_t i = 0; i < 3; ++i) {
        if (std::towupper(name[i]) != L"COM"[i]) return false;
    }
    for (wchar_t c : name.substr(3)) {
        if (c < L'0' || c > L'9') return false;
    }
    return true;
}

// The COM names of the DOS device list now; empty when the list cannot be read.
std::set<std::wstring> ComNames() {
    std::set<std::wstring> names;
    std::vector<wchar_t> buffer(4096);
    for (;;) {
        const DWORD stored = QueryDosDeviceW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (stored != 0) break;
        if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || buffer.size() >= (1u << 24)) return names;
        buffer.resize(buffer.size() * 2);
    }
    for (const wchar_t* name = buffer.data(); *name != L'\0'; name += std::wcslen(name) + 1) {
        if (IsComName(name)) names.emplace(name);
    }
    return names;
}

// The present COM-port interfaces by the port name their device's key gives (its "PortName").
std::map<std::wstring, std::wstring> ComPortInterfaces() {
    std::map<std::wstring, std::wstring> found;
    const GUID comPorts = SystemGuid(GUID_DEVINTERFACE_COMPORT);
    HDEVINFO set = SetupDiGetClassDevsW(&comPorts, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) return found;
    for (DWORD index = 0;; ++index) {
        SP_DEVICE_INTERFACE_DATA entry{};
        entry.cbSize = sizeof entry;
        if (!SetupDiEnumDeviceInterfaces(set, nullptr, &comPorts, index, &entry)) {
            if (GetLastError() == ERROR_NO_MORE_ITEMS) break;
            continue;
        }
        DWORD needed = 0;
        SetupDiGetDeviceInterfaceDetailW(set, &entry, nullptr, 0, &needed, nullptr);
        if (needed < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) continue;
        std::vector<std::uint64_t> storage((needed + 7) / 8);  // aligned as the record needs
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(storage.data());
        detail->cbSize = sizeof *detail;
        SP_DEVINFO_DATA device{};
        device.cbSize = sizeof device;
        if (!SetupDiGetDeviceInterfaceDetailW(set, &entry, detail, needed, nullptr, &device)) continue;
        HKEY key = SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_QUERY_VALUE);
        if (key == INVALID_HANDLE_VALUE) continue;
        wchar_t port[64] = {};
        DWORD type = 0;
        DWORD bytes = sizeof port - sizeof(wchar_t);  // room for a NUL the value may lack
        if (RegQueryValueExW(key, L"PortName", nullptr, &type, reinterpret_cast<BYTE*>(port), &bytes) ==
                ERROR_SUCCESS &&
            type == REG_SZ && IsComName(port)) {
            found.emplace(port, detail->DevicePath);
        }
        RegCloseKey(key);
    }
    SetupDiDestroyDeviceInfoList(set);
    return found;
}

}  // namespace

// What the watching thread keeps; touched only on that thread, but for the window handle, which
// the destructor posts to once the thread has made it.
struct Win32Devices::Watcher {
    PortNotices* notices = nullptr;
    HWND window = nullptr;
    void* systemRegistration = nullptr;           // the system's HDEVNOTIFY
    std::set<std::wstring> ports;                 // the COM names last announced
    std::map<std::wstring, std::wstring> interfaces;  // their interface paths, where known
    bool reconciling = false;
    bool again = false;

    // Announces every COM name that came or went since the last look. The sends wait for the
    // dialog's handlers, and a cross-thread send lets the system deliver its own sent messages
    // meanwhile: a notice that comes in then is not taken apart again but makes the loop look once
    // more.
    void Reconcile() {
        if (reconciling) {
            again = true;
            return;
        }
        reconciling = true;
        do {
            again = false;
            std::set<std::wstring> now = ComNames();
            std::vector<std::wstring> gone, came;
            for (const std::wstring& name : ports) {
                if (!now.contains(name)) gone.push_back(name);
            }
            for (const std::wstring& name : now) {
                if (!ports.contains(name)) came.push_back(name);
            }
            ports = std::move(now);
            if (!came.empty()) {
                for (auto& [port, path] : ComPortInterfaces()) interfaces.insert_or_assign(port, path);
            }
            for (const std::wstring& name : gone) {
                const std::wstring path = InterfaceName(name);
                interfaces.erase(name);
                notices->Send(name, path, false);
            }
            for (const std::wstring& name : came) notices->Send(name, InterfaceName(name), true);
        } while (again);
        reconciling = false;
    }

    std::wstring InterfaceName(const std::wstring& port) const {
        if (auto known = interfaces.find(port); known != interfaces.end()) return known->second;
        return L"\\\\?\\DOSDEVICES#" + port + std::wstring(kInterfaceClassSuffix);
    }

    static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
        if (message == WM_NCCREATE) {
            const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
            SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        }
        auto* watcher = reinterpret_cast<Watcher*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        switch (message) {
            case WM_DEVICECHANGE:
                if (watcher != nullptr && (wParam == DBT_DEVICEARRIVAL || wParam == DBT_DEVICEREMOVECOMPLETE) &&
                    lParam != 0) {
                    const auto* header = reinterpret_cast<const DEV_BROADCAST_HDR*>(lParam);
                    if (header->dbch_devicetype == DBT_DEVTYP_PORT ||
                        header->dbch_devicetype == DBT_DEVTYP_DEVICEINTERFACE) {
                        watcher->Reconcile();
                        SetTimer(window, kRecheckTimer, kRecheckMs, nullptr);
                    }
                }
                return TRUE;
            case WM_TIMER:
                if (wParam == kRecheckTimer) {
                    KillTimer(window, kRecheckTimer);
                    if (watcher != nullptr) watcher->Reconcile();
                }
                return 0;
            case WM_CLOSE:
                DestroyWindow(window);
                return 0;
            case WM_DESTROY:
                KillTimer(window, kRecheckTimer);
                PostQuitMessage(0);
                return 0;
            default:
                return DefWindowProcW(window, message, wParam, lParam);
        }
    }

    // The watching thread: makes the window, says whether it could, and serves it until closed.
    void Run(std::promise<HWND>& made) {
        const HINSTANCE instance = GetModuleHandleW(nullptr);
        WNDCLASSEXW windowClass{};
        windowClass.cbSize = sizeof windowClass;
        windowClass.lpfnWndProc = WindowProc;
        windowClass.hInstance = instance;
        windowClass.lpszClassName = kWindowClass;
        // Registered once a process; a second layer finds the class there.
        if (RegisterClassExW(&windowClass) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
            made.set_value(nullptr);
            return;
        }
        // The names before any notice: only what changes after this is news.
        ports = ComNames();
        for (auto& [port, path] : ComPortInterfaces()) interfaces.insert_or_assign(port, path);
        window = CreateWindowExW(0, kWindowClass, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, instance, this);
        if (window == nullptr) {
            made.set_value(nullptr);
            return;
        }
        DEV_BROADCAST_DEVICEINTERFACE_W filter{};
        filter.dbcc_size = sizeof filter;
        filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
        filter.dbcc_classguid = SystemGuid(GUID_DEVINTERFACE_COMPORT);
        // Without it the port broadcasts still come; only the interface notices would be missed.
        systemRegistration = RegisterDeviceNotificationW(window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
        made.set_value(window);
        MSG message;
        while (GetMessageW(&message, nullptr, 0, 0) > 0) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        if (systemRegistration != nullptr) ::UnregisterDeviceNotification(systemRegistration);
    }
};

Win32Devices::Win32Devices() : m_watcher(std::make_unique<Watcher>()) {
    m_watcher->notices = &m_notices;
    std::promise<HWND> made;
    std::future<HWND> window = made.get_future();
    std::thread thread([watcher = m_watcher.get(), &made] { watcher->Run(made); });
    // Once the window is made, a port that arrives after the constructor has returned is noticed.
    if (window.get() != nullptr) {
        m_thread = std::move(thread);
    } else {
        thread.join();
    }
}

Win32Devices::~Win32Devices() {
    if (m_thread.joinable()) {
        PostMessageW(m_watcher->window, WM_CLOSE, 0, 0);
        m_thread.join();
    }
}

bool Win32Devices::IsNtPlatform() {
    OSVERSIONINFOEXW version{};
    version.dwOSVersionInfoSize = sizeof version;
    version.dwPlatformId = VER_PLATFORM_WIN32_NT;
    const DWORDLONG condition = VerSetConditionMask(0, VER_PLATFORMID, VER_EQUAL);
    return VerifyVersionInfoW(&version, VER_PLATFORMID, condition) != FALSE;
}

std::uint32_t Win32Devices::QueryDosDevice(wchar_t* buffer, std::uint32_t size, std::uint32_t* error) {
    if (buffer == nullptr && size > 0) {
        *error = ERROR_INVALID_PARAMETER;  // as the other layers answer it; the system would write there
        return 0;
    }
    const DWORD stored = QueryDosDeviceW(nullptr, buffer, size);
    if (stored == 0) *error = GetLastError();
    return stored;
}

HDEVNOTIFY Win32Devices::RegisterDeviceNotification(afx::HWND window, const DevBroadcastDeviceInterface& filter,
                                                    std::uint32_t flags) {
    return m_notices.Register(window, filter, flags);
}

bool Win32Devices::UnregisterDeviceNotification(HDEVNOTIFY registration) {
    return m_notices.Unregister(registration);
}

}  // namespace platform::devices

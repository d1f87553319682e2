/*
 * Carries out the USB layer with SetupAPI, the configuration manager and overlapped
 * DeviceIoControl. A device list is the system's HDEVINFO itself, while an interface list is a
 * heap record that pairs the set with its class. The three interface queries run Check, then
 * TakeInterface, then hand a complete private copy of the text to AnswerText, so a failure leaves
 * the caller's buffer untouched. Both request calls go through Request, which does not return
 * while an issued request still owns the buffers. Failures reported by the system are noted per
 * thread by Fail for LastOsError.
 */
#include "platform/usb/win32.h"

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <optional>
#include <string>
#include <vector>

#include "platform/wait/wait.h"

// After the layer's headers: their names of the system's codes come first (same values).
#include <windows.h>
#include <cfgmgr32.h>
#include <setupapi.h>

namespace platform::usb {
namespace {

// One value per thread, so a failure on one thread does not hide another's. No success path resets
// it: it means something only after a call that failed.
thread_local DWORD t_lastError = 0;

void Fail(DWORD code) { t_lastError = code; }

// The device setup class of USB host controllers, hubs and composite USB devices.
constexpr GUID kUsbSetupClass{0x36FC9E60, 0xC465, 0x11CF, {0x80, 0x56, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};

// GetPresentInterfaces copies sizeof(GUID) bytes out of a Guid, so the sizes have to agree.
static_assert(sizeof(GUID) == sizeof(Guid));

HDEVINFO AsDeviceInfoSet(DeviceList* list) { return reinterpret_cast<HDEVINFO>(list); }

// What an InterfaceList handle points to. SetupDiEnumDeviceInterfaces wants the class again for
// each index, so it is kept beside the set. The record owns the set; DestroyInterfaceList releases
// both.
struct Win32InterfaceList {
    HDEVINFO set;
    GUID interfaceClass;
};

Win32InterfaceList* AsWin32InterfaceList(InterfaceList* list) { return reinterpret_cast<Win32InterfaceList*>(list); }

HANDLE AsHandle(DeviceFile file) { return reinterpret_cast<HANDLE>(file); }

// The member at `index`, the device it belongs to and its path: ERROR_SUCCESS, or the code that
// EnumInterface gives for the index (ERROR_GEN_FAILURE also when the detail cannot be read).
std::uint32_t TakeInterface(Win32InterfaceList& list, std::uint32_t index, SP_DEVINFO_DATA* device,
                            std::string* path) {
    SP_DEVICE_INTERFACE_DATA entry{};
    // SetupAPI checks cbSize to tell the record's version and fails the call when it is not set.
    entry.cbSize = sizeof entry;
    if (!SetupDiEnumDeviceInterfaces(list.set, nullptr, &list.interfaceClass, index, &entry)) {
        const DWORD error = GetLastError();
        Fail(error);
        // Only the true end of the list is reported as such; another error concerns this member
        // alone, and a caller may go on to the next index.
        return error == ERROR_NO_MORE_ITEMS ? ERROR_NO_MORE_ITEMS : ERROR_GEN_FAILURE;
    }
    // EnumInterface passes neither output, so finding the member is enough and the detail is not
    // read.
    if (device == nullptr && path == nullptr) return ERROR_SUCCESS;
    DWORD needed = 0;
    // A size query: with no buffer the call is expected to fail with ERROR_INSUFFICIENT_BUFFER and
    // store the size. Another outcome, or a size below the fixed record, counts as a failure.
    if (SetupDiGetDeviceInterfaceDetailA(list.set, &entry, nullptr, 0, &needed, nullptr) ||
        GetLastError() != ERROR_INSUFFICIENT_BUFFER || needed < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) {
        Fail(GetLastError());
        return ERROR_GEN_FAILURE;
    }
    // Rounded up to whole 8-byte units: 85 bytes needed give 92 / 8 = 11 units, or 88 bytes.
    std::vector<std::uint64_t> storage((needed + 7) / 8);  // aligned as the record needs
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(storage.data());
    // The size of the fixed record, not of the storage with the path behind it; SetupAPI rejects
    // another value.
    detail->cbSize = sizeof *detail;
    SP_DEVINFO_DATA info{};
    info.cbSize = sizeof info;
    if (!SetupDiGetDeviceInterfaceDetailA(list.set, &entry, detail, needed, nullptr, &info)) {
        Fail(GetLastError());
        return ERROR_GEN_FAILURE;
    }
    if (device != nullptr) *device = info;
    if (path != nullptr) {
        *path = detail->DevicePath;
        if (path->empty()) {
            Fail(ERROR_INVALID_DATA);
            return ERROR_GEN_FAILURE;
        }
    }
    return ERROR_SUCCESS;
}

// The common part of the three interface queries: the list, the buffer and the member.
std::uint32_t Check(InterfaceList* list, const char* buffer, std::uint32_t size) {
    // Must pass before the list is dereferenced. A null buffer with size 0 goes through, as that
    // asks for the size.
    if (list == nullptr || (buffer == nullptr && size > 0)) return ERROR_INVALID_PARAMETER;
    return ERROR_SUCCESS;
}

// The wait left until `deadline` as WaitForSingleObject takes it; INFINITE for none. Waits
// longer than the call can hold are made in turns by the caller.
DWORD WaitSlice(const std::optional<wait::WaitClock::time_point>& deadline) {
    // Without a deadline the wait ends only by completion or by a cancel.
    if (!deadline) return INFINITE;
    // Rounded up, so that 0.3 ms left waits 1 ms instead of turning into a poll that ends the wait
    // early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - wait::WaitClock::now()).count();
    if (left <= 0) return 0;
    // INFINITE is the largest DWORD, so a long but limited wait is capped one below it and not
    // taken for an endless one. Request's loop then waits again for the rest.
    return left >= static_cast<long long>(INFINITE) ? INFINITE - 1 : static_cast<DWORD>(left);
}

// One overlapped request, waited for until `deadline` (none: until it completes).
IoResult Request(DeviceFile file, std::uint32_t code, const void* in, std::uint32_t inSize, void* out,
                 std::uint32_t outSize, std::optional<wait::WaitClock::time_point> deadline) {
    // Until DeviceIoControl is called nothing is running, so these early returns have nothing to
    // cancel or collect.
    if (file == InvalidDeviceFile) {
        Fail(ERROR_INVALID_HANDLE);
        return {Status::Refused, 0};
    }
    if (wait::WorkerWaitsCancelled()) {
        Fail(ERROR_OPERATION_ABORTED);
        return {Status::Cancelled, 0};  // nothing issued
    }
    const HANDLE handle = AsHandle(file);
    // Auto-reset and initially unsignalled. A wait that succeeds resets it, so a request seen to
    // end must not be waited for again through this event.
    const HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (event == nullptr) {
        Fail(GetLastError());
        return {Status::Refused, 0};
    }
    OVERLAPPED overlapped{};
    overlapped.hEvent = event;
    DWORD bytes = 0;
    IoResult result{Status::Refused, 0};
    // The byte count pointer is null because the call is overlapped; GetOverlappedResult supplies
    // the count. The const_cast only fits the system's signature for the input block.
    if (DeviceIoControl(handle, code, const_cast<void*>(in), inSize, out, outSize, nullptr, &overlapped)) {
        // Completed as it was issued.
        if (GetOverlappedResult(handle, &overlapped, &bytes, FALSE)) {
            result = {Status::Ok, bytes};
        } else {
            // The result stays Refused: a request that fails at once is not told apart from one
            // that was never accepted.
            Fail(GetLastError());
        }
    } else if (const DWORD issued = GetLastError(); issued != ERROR_IO_PENDING) {
        Fail(issued);
    } else {
        bool cutShort = false;  // the wait ran out, or the waits were cancelled
        {
            // From here a cancel of the waits cancels the request, which then signals the event.
            wait::CancelHook hook([handle, &overlapped] { CancelIoEx(handle, &overlapped); });
            // The hook refers to `overlapped`, so its scope closes before that record and the
            // event go away.
            bool ended = false;
            // The test before the first wait catches a cancel that came after the check at the top
            // but before the hook was in place.
            while (!ended && !wait::WorkerWaitsCancelled()) {
                const DWORD slice = WaitSlice(deadline);
                const DWORD waited = WaitForSingleObject(event, slice);
                if (waited == WAIT_OBJECT_0) {
                    // Also reached when the hook cancelled the request, since an aborted request
                    // signals its event too. The error code tells the two apart below.
                    ended = true;
                } else if (waited != WAIT_TIMEOUT || slice == 0 ||
                           (deadline && wait::WaitClock::now() >= *deadline)) {
                    // Reached when the wait itself failed, a zero slice found nothing, or the
                    // deadline has passed. A capped slice that timed out before the deadline goes
                    // round again.
                    break;
                }
            }
            if (!ended) {
                cutShort = true;
                // Only asks for the end. The driver may still complete the request normally, so
                // the outcome is read from GetOverlappedResult afterwards.
                CancelIoEx(handle, &overlapped);
            }
        }
        // Reaped: the request owns the buffers until it has ended, whatever cut the wait short. A
        // request the wait saw end is collected without waiting.
        if (GetOverlappedResult(handle, &overlapped, &bytes, cutShort ? TRUE : FALSE)) {
            result = {Status::Ok, bytes};  // also one that completed just as the wait gave up
        } else {
            const DWORD error = GetLastError();
            Fail(error);
            // With the waits cancelled, a request that was cut short or aborted is Cancelled. One
            // that the driver had already ended with an error of its own stays Failed, as does an
            // abort without a cancel of the waits.
            if (wait::WorkerWaitsCancelled() && (cutShort || error == ERROR_OPERATION_ABORTED)) {
                result = {Status::Cancelled, 0};
            } else if (cutShort) {
                result = {Status::TimedOut, 0};
            } else {
                result = {Status::Failed, 0};
            }
        }
    }
    // Only now, with the request ended on each path, can nothing signal the event any more.
    CloseHandle(event);
    return result;
}

}  // namespace

// ---- present USB devices ----

DeviceList* Win32Usb::GetPresentUsbDevices() {
    // The enumerator name narrows the class to devices listed under USB, which leaves out host
    // controllers, as those sit on another bus.
    const HDEVINFO set = SetupDiGetClassDevsW(&kUsbSetupClass, L"USB", nullptr, DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE) {
        Fail(GetLastError());
        return nullptr;
    }
    return reinterpret_cast<DeviceList*>(set);
}

std::uint32_t Win32Usb::GetUsbDeviceId(DeviceList* list, std::uint32_t index, wchar_t* buffer, std::uint32_t size,
                                       std::uint32_t* required) {
    if (list == nullptr || (buffer == nullptr && size > 0)) return ERROR_INVALID_PARAMETER;
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    if (!SetupDiEnumDeviceInfo(AsDeviceInfoSet(list), index, &device)) {
        Fail(GetLastError());
        // Any enumeration error ends the list here, so a caller's loop over the indexes cannot run
        // on.
        return ERROR_NO_MORE_ITEMS;
    }
    // The length excludes the NUL, hence the + 1: an ID of 21 characters is read into 22. If this
    // call fails, the read is skipped and its code is reported.
    ULONG length = 0;
    CONFIGRET result = CM_Get_Device_ID_Size(&length, device.DevInst, 0);
    // Read into a buffer of its own: the system leaves part of the text behind in one too short.
    std::wstring id(length + 1, L'\0');
    if (result == CR_SUCCESS) result = CM_Get_Device_IDW(device.DevInst, id.data(), length + 1, 0);
    if (result != CR_SUCCESS) {
        // A CONFIGRET, not a GetLastError code; the two number their errors differently.
        Fail(result);
        return ERROR_GEN_FAILURE;
    }
    // AnswerText adds the NUL itself, so the one the system stored must not count as text.
    id.resize(std::wcslen(id.c_str()));
    return AnswerText(id, buffer, size, required);
}

void Win32Usb::DestroyDeviceList(DeviceList* list) {
    if (list != nullptr) SetupDiDestroyDeviceInfoList(AsDeviceInfoSet(list));
}

// ---- bridge interfaces ----

InterfaceList* Win32Usb::GetPresentInterfaces(const Guid& interfaceClass) {
    GUID system;
    std::memcpy(&system, &interfaceClass, sizeof system);
    const HDEVINFO set = SetupDiGetClassDevsA(&system, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) {
        Fail(GetLastError());
        return nullptr;
    }
    // The caller now owns the record and, through it, the set, until DestroyInterfaceList.
    return reinterpret_cast<InterfaceList*>(new Win32InterfaceList{set, system});
}

std::uint32_t Win32Usb::EnumInterface(InterfaceList* list, std::uint32_t index) {
    if (list == nullptr) return ERROR_INVALID_PARAMETER;
    return TakeInterface(*AsWin32InterfaceList(list), index, nullptr, nullptr);
}

std::uint32_t Win32Usb::GetInterfacePath(InterfaceList* list, std::uint32_t index, char* buffer, std::uint32_t size,
                                         std::uint32_t* required) {
    if (const std::uint32_t checked = Check(list, buffer, size); checked != ERROR_SUCCESS) return checked;
    std::string path;
    if (const std::uint32_t taken = TakeInterface(*AsWin32InterfaceList(list), index, nullptr, &path); taken != ERROR_SUCCESS)
        return taken;
    return AnswerText(path, buffer, size, required);
}

std::uint32_t Win32Usb::GetInterfaceInstanceId(InterfaceList* list, std::uint32_t index, char* buffer,
                                               std::uint32_t size, std::uint32_t* required) {
    if (const std::uint32_t checked = Check(list, buffer, size); checked != ERROR_SUCCESS) return checked;
    SP_DEVINFO_DATA device{};
    // The device record comes only with the interface detail, so this reads the path as well and
    // can fail for the same reasons.
    if (const std::uint32_t taken = TakeInterface(*AsWin32InterfaceList(list), index, &device, nullptr); taken != ERROR_SUCCESS)
        return taken;
    DWORD needed = 0;
    // Another size query, whose count includes the NUL. For a count of 30 the text is trimmed to
    // 29 characters, and AnswerText reports 30 again.
    if (SetupDiGetDeviceInstanceIdA(AsWin32InterfaceList(list)->set, &device, nullptr, 0, &needed) ||
        GetLastError() != ERROR_INSUFFICIENT_BUFFER || needed == 0) {
        Fail(GetLastError());
        return ERROR_GEN_FAILURE;
    }
    std::string id(needed, '\0');
    if (!SetupDiGetDeviceInstanceIdA(AsWin32InterfaceList(list)->set, &device, id.data(), needed, nullptr)) {
        Fail(GetLastError());
        return ERROR_GEN_FAILURE;
    }
    id.resize(std::strlen(id.c_str()));
    return AnswerText(id, buffer, size, required);
}

std::uint32_t Win32Usb::GetInterfaceLocation(InterfaceList* list, std::uint32_t index, char* buffer,
                                             std::uint32_t size, std::uint32_t* required) {
    if (const std::uint32_t checked = Check(list, buffer, size); checked != ERROR_SUCCESS) return checked;
    SP_DEVINFO_DATA device{};
    if (const std::uint32_t taken = TakeInterface(*AsWin32InterfaceList(list), index, &device, nullptr); taken != ERROR_SUCCESS)
        return taken;
    DWORD needed = 0;
    DWORD type = 0;
    if (SetupDiGetDeviceRegistryPropertyA(AsWin32InterfaceList(list)->set, &device, SPDRP_LOCATION_INFORMATION, &type, nullptr, 0,
                                          &needed) ||
        GetLastError() != ERROR_INSUFFICIENT_BUFFER || needed == 0) {
        Fail(GetLastError());  // ERROR_INVALID_DATA: the device has no location
        return ERROR_GEN_FAILURE;
    }
    std::string location(needed, '\0');
    // A value that is not REG_SZ cannot be passed on as text; it is recorded as
    // ERROR_INVALID_DATA, since GetLastError says nothing about a read that succeeded.
    if (!SetupDiGetDeviceRegistryPropertyA(AsWin32InterfaceList(list)->set, &device, SPDRP_LOCATION_INFORMATION, &type,
                                           reinterpret_cast<BYTE*>(location.data()), needed, nullptr) ||
        type != REG_SZ) {
        Fail(type != REG_SZ ? ERROR_INVALID_DATA : GetLastError());
        return ERROR_GEN_FAILURE;
    }
    // A registry string may lack its NUL; std::string keeps one past its last character, so strlen
    // stops within it.
    location.resize(std::strlen(location.c_str()));  // the value's NUL, and any the driver put after
    return AnswerText(location, buffer, size, required);
}

void Win32Usb::DestroyInterfaceList(InterfaceList* list) {
    if (list == nullptr) return;
    // The set is read from the record, so it has to be destroyed before the record is deleted.
    SetupDiDestroyDeviceInfoList(AsWin32InterfaceList(list)->set);
    delete AsWin32InterfaceList(list);
}

// ---- device files and driver requests ----

DeviceFile Win32Usb::OpenDeviceFile(std::string_view path) {
    // A string_view need not end in a NUL, which CreateFileA relies on. A NUL inside the path is
    // refused, as the system would open the shorter name before it.
    const std::string name(path);
    if (name.empty() || name.find('\0') != std::string::npos) {
        Fail(ERROR_INVALID_NAME);
        return InvalidDeviceFile;
    }
    // FILE_FLAG_OVERLAPPED is what lets Request put a limit on its wait and cancel; IoControlSync
    // uses the same kind of file.
    const HANDLE handle = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        Fail(GetLastError());
        return InvalidDeviceFile;
    }
    // INVALID_HANDLE_VALUE and InvalidDeviceFile are both -1, so the value converts as it is.
    return reinterpret_cast<DeviceFile>(handle);
}

void Win32Usb::CloseDeviceFile(DeviceFile file) {
    if (file != InvalidDeviceFile) CloseHandle(AsHandle(file));
}

IoResult Win32Usb::IoControl(DeviceFile file, std::uint32_t code, const void* in, std::uint32_t inSize, void* out,
                             std::uint32_t outSize, std::chrono::milliseconds wait) {
    // A wait too long for the clock to hold is as good as no limit.
    const wait::WaitClock::time_point now = wait::WaitClock::now();
    // An empty deadline means no limit. WaitWithoutLimit is the largest millisecond count, fails
    // the comparison and leaves it empty, so it is never added to the clock reading, which would
    // overflow.
    std::optional<wait::WaitClock::time_point> deadline;
    if (wait < std::chrono::duration_cast<std::chrono::milliseconds>(wait::WaitClock::time_point::max() - now)) {
        // A negative wait becomes 0: the deadline is already reached, and Request polls the event
        // once before it cancels.
        deadline = now + std::max(wait, std::chrono::milliseconds(0));
    }
    return Request(file, code, in, inSize, out, outSize, deadline);
}

IoResult Win32Usb::IoControlSync(DeviceFile file, std::uint32_t code, const void* in, std::uint32_t inSize, void* out,
                                 std::uint32_t outSize) {
    IoResult result = Request(file, code, in, inSize, out, outSize, std::nullopt);
    // This call does not tell a refused request from one that failed later. Ok and Cancelled pass
    // through, and TimedOut cannot arise without a deadline unless the system's wait itself fails.
    if (result.status == Status::Refused) result.status = Status::Failed;
    return result;
}

std::uint32_t Win32Usb::LastOsError() const { return t_lastError; }

}  // namespace platform::usb

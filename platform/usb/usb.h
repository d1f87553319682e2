// USB: the present USB devices, the bridge driver's device interfaces, driver requests on them.
//
// Shaped after the Win32 calls the bridge code is built on: SetupDiGetClassDevsW/A,
// SetupDiEnumDeviceInfo and CM_Get_Device_IDW for the present USB devices;
// SetupDiEnumDeviceInterfaces, SetupDiGetDeviceInterfaceDetailA, SetupDiGetDeviceInstanceIdA and
// SetupDiGetDeviceRegistryPropertyA for the driver's interfaces; CreateFileA, CloseHandle and
// DeviceIoControl (overlapped or not) for the requests. Backends: `posix` (libudev lists the
// devices; libusb-1.0 stands in for the bridge's driver), `win32`, and `sim` (the virtual bench).
// One backend is installed at start and serves the whole process.
//
// Control codes and the blocks they carry are the driver's business and pass through unchanged;
// this header defines none of them (on Linux and on the bench a driver stand-in inside the backend
// carries them out). The pauses between presence polls are platform::wait::Sleep, and the
// serial-port driver command on an open COM port is platform::comm's DriverCommand: neither is
// here.
//
// Instance IDs. Win32 gives the system's own. Linux and the bench build them in the Windows form,
// so that matching by "VID_"/"PID_" and the bridge's stale-device rule work unchanged, with four
// upper-case hexadecimal digits per ID and the kernel's port path:
//   a USB device        USB\VID_1A2B&PID_3C4D\1-2.3
//   a bridge interface  USB\VID_1A2B&PID_3C4D&MI_01\1-2.3  (MI_: interface number, 2 hex digits)
// A device or interface keeps its instance ID while it stays on the bus, and gets the same one
// again when it leaves and comes back at the same port (the stale-device rule relies on it).
//
// Lists are snapshots taken when they are made: devices arriving or leaving later do not change
// them, and a query about a member that has left since may fail. Two lists made while nothing
// arrives or leaves hold the same members in the same order, so an index taken from one list
// names the same member in the next (the bridge re-lists for every open).
//
// Text queries (GetUsbDeviceId and the three interface queries) share one protocol: `size` is
// the buffer's length in characters, the final NUL included. ERROR_SUCCESS: the text and its NUL
// are stored, and *required (if given) is the count stored, NUL included. When text and NUL need
// more than `size`: ERROR_INSUFFICIENT_BUFFER and *required (if given) tells how many; `buffer`
// may be nullptr when `size` is 0, to ask for the size. On every failure the buffer is untouched
// (no partial text, unlike CM_Get_Device_IDW).
//
// Threads: every function may be called from any thread; a list or a device file is used by one
// thread at a time. Blocking: everything but IoControl and IoControlSync returns promptly (it
// reads the system's device tables and may open a device, but never waits for a device to
// answer). The two requests wait through platform::wait (a WaitSignal, or a
// CancelHook that calls CancelIoEx or libusb_cancel_transfer), so CancelWorkerWaits() cuts them
// short with Status::Cancelled.
//
// Errors: a failing call returns one of the ERROR_ codes below, InvalidDeviceFile, nullptr or a
// non-Ok status; it never throws and never leaves a request running behind the caller's back.
// The system's own error code of the last failure on the calling thread is kept for diagnostics
// (LastOsError()).
//
// The Win32 names below live in this namespace. A win32 backend includes <windows.h> after this
// header, so that the system's macros of the same names (same values) do not clash with them.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string_view>

#include "platform/guid.h"

namespace platform::usb {

// The closed set of codes the list and text queries return; each query says which it gives.
inline constexpr std::uint32_t ERROR_SUCCESS = 0;
inline constexpr std::uint32_t ERROR_GEN_FAILURE = 31;  // anything else; LastOsError() tells why
inline constexpr std::uint32_t ERROR_INVALID_PARAMETER = 87;  // null list, null buffer with size
inline constexpr std::uint32_t ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr std::uint32_t ERROR_NO_MORE_ITEMS = 259;

// A snapshot of present USB devices / of present device interfaces of one class (each an HDEVINFO
// on Win32). Never defined: a backend casts its own records to them. nullptr is no list.
struct DeviceList;
struct InterfaceList;

// An open device file. Values are backend-defined; InvalidDeviceFile (all bits set, as
// INVALID_HANDLE_VALUE) is no file.
using DeviceFile = std::intptr_t;
inline constexpr DeviceFile InvalidDeviceFile = -1;

// IoControl waits until the request completes, however long (still cut short by a cancel).
// Backends test for it rather than add it to a clock reading, which would overflow.
inline constexpr std::chrono::milliseconds WaitWithoutLimit = std::chrono::milliseconds::max();

enum class Status {
    Ok,         // completed with success; `bytes` tells how many output bytes the driver returned
    Refused,    // failed as it was issued (unknown code, bad block, invalid file, device gone):
                // DeviceIoControl failed with another error than ERROR_IO_PENDING; nothing runs
    Failed,     // issued, then completed with failure (GetOverlappedResult failed)
    TimedOut,   // the caller's wait ran out first; the request was cancelled and has ended
    Cancelled,  // the waits were cancelled (the program is closing); the request has ended
};

struct IoResult {
    Status status = Status::Refused;
    std::uint32_t bytes = 0;  // output bytes returned, at most outSize; 0 unless status is Ok
};

// The USB layer.
class Usb {
public:
    virtual ~Usb() = default;

    // ---- Present USB devices ----

    // SetupDiGetClassDevsW(&GUID_DEVCLASS_USB, L"USB", NULL, DIGCF_PRESENT): the USB devices
    // present now, hubs included, host controllers not, each once. nullptr when the list cannot
    // be made; with no device present the list is empty, not nullptr. Release it with
    // DestroyDeviceList.
    virtual DeviceList* GetPresentUsbDevices() = 0;

    // SetupDiEnumDeviceInfo(list, index), then CM_Get_Device_IDW on that device: its instance ID
    // as wide text, by the text protocol (260 characters hold any instance ID). Results:
    // - ERROR_SUCCESS.
    // - ERROR_NO_MORE_ITEMS: no device can be taken at `index` (0-based): the list ends there.
    // - ERROR_GEN_FAILURE: the device is in the list but its ID cannot be read (it has left since,
    //   say); later indexes may still answer.
    // - ERROR_INSUFFICIENT_BUFFER, as the text protocol says.
    // - ERROR_INVALID_PARAMETER: `list` is nullptr, or `buffer` is nullptr with `size` above 0.
    virtual std::uint32_t GetUsbDeviceId(DeviceList* list, std::uint32_t index, wchar_t* buffer,
                                         std::uint32_t size, std::uint32_t* required) = 0;

    // SetupDiDestroyDeviceInfoList. nullptr does nothing; the list is invalid afterwards.
    virtual void DestroyDeviceList(DeviceList* list) = 0;

    // ---- Device interfaces of the bridge's driver ----

    // SetupDiGetClassDevsA(&interfaceClass, NULL, NULL, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE):
    // the present device interfaces of the class, one per bridge USB interface the driver serves.
    // Which interfaces a class holds is the backend's: win32 asks the system; posix serves the
    // bridge's class with the interfaces of the USB devices that have the bridge's vendor and
    // product IDs; sim with its virtual bridges. A class the backend does not serve gives an empty
    // list. nullptr when the list cannot be made. Release it with DestroyInterfaceList.
    virtual InterfaceList* GetPresentInterfaces(const Guid& interfaceClass) = 0;

    // SetupDiEnumDeviceInterfaces(list, NULL, &interfaceClass, index, ...): whether the member at
    // `index` (0-based) can be taken. Results:
    // - ERROR_SUCCESS.
    // - ERROR_NO_MORE_ITEMS: `index` is at or past the end of the list.
    // - ERROR_GEN_FAILURE: this member cannot be taken; later indexes may.
    // - ERROR_INVALID_PARAMETER: `list` is nullptr.
    virtual std::uint32_t EnumInterface(InterfaceList* list, std::uint32_t index) = 0;

    // The interface queries below answer, for an index that EnumInterface does not take, with the
    // code EnumInterface gives; and ERROR_INVALID_PARAMETER for a nullptr `buffer` with `size`
    // above 0.

    // SetupDiGetDeviceInterfaceDetailA: the interface's device path, 8-bit text that
    // OpenDeviceFile takes, by the text protocol (ask with size 0 for the size, then for the
    // data). Never empty. Win32: the system's "\\?\usb#..." path; posix and sim: a text of their
    // own, which only their OpenDeviceFile needs to understand. The path of an interface that
    // leaves and comes back may differ: take it afresh from a new list.
    virtual std::uint32_t GetInterfacePath(InterfaceList* list, std::uint32_t index, char* buffer,
                                           std::uint32_t size, std::uint32_t* required) = 0;

    // SetupDiGetDeviceInstanceIdA on the interface's device: its instance ID as 8-bit text
    // ("USB\VID_....&PID_....&MI_nn\..." on posix and sim), by the text protocol.
    // ERROR_GEN_FAILURE when it cannot be read.
    virtual std::uint32_t GetInterfaceInstanceId(InterfaceList* list, std::uint32_t index,
                                                 char* buffer, std::uint32_t size,
                                                 std::uint32_t* required) = 0;

    // SetupDiGetDeviceRegistryPropertyA(SPDRP_LOCATION_INFORMATION) on the interface's device:
    // where it sits on the bus, as 8-bit text for the operator, by the text protocol. Win32: the
    // driver's text (e.g. "Port_#0002.Hub_#0001"); posix: the kernel's name of the interface
    // (e.g. "1-2.3:1.1"); sim: the bench's name for it. ERROR_GEN_FAILURE when the device has
    // none or it cannot be read.
    virtual std::uint32_t GetInterfaceLocation(InterfaceList* list, std::uint32_t index,
                                               char* buffer, std::uint32_t size,
                                               std::uint32_t* required) = 0;

    // SetupDiDestroyDeviceInfoList. nullptr does nothing; the list is invalid afterwards.
    virtual void DestroyInterfaceList(InterfaceList* list) = 0;

    // ---- Device files and driver requests ----

    // CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
    // OPEN_EXISTING, FILE_FLAG_OVERLAPPED, NULL): opens the interface with the device path given
    // by GetInterfacePath for driver requests. Shared: one path may be open several times at
    // once, in this process or another, each open its own file. The open leaves the bridge's
    // serial port to its serial driver (posix detaches no kernel driver). InvalidDeviceFile when
    // the path names no present interface (any more) or the system refuses.
    virtual DeviceFile OpenDeviceFile(std::string_view path) = 0;

    // CloseHandle. The file is invalid afterwards; InvalidDeviceFile does nothing. No request may
    // be running on the file (every request call on it has returned). A file whose interface has
    // left the bus is closed the same way.
    virtual void CloseDeviceFile(DeviceFile file) = 0;

    // Both requests: send the control `code` with `inSize` bytes from `in` and room for `outSize`
    // bytes at `out` (either may be nullptr with size 0). `in` and `out` may be the same block,
    // which the driver reads before it writes. Neither buffer is touched after the call returns;
    // after a result other than Ok, `out` may hold part of a reply. A request on a file whose
    // interface has left the bus ends Refused or Failed. If the waits are cancelled before or
    // during the call, a request that has not completed is cancelled, its end awaited, and the
    // call returns Cancelled; one that has completed keeps its result.

    // DeviceIoControl with an OVERLAPPED record, then a wait of at most `wait` for its completion
    // (WaitForSingleObject on its event; GetOverlappedResult without waiting). Results:
    // - Ok: completed with success, at once or within the wait; also when it completes just as the
    //   wait runs out.
    // - Refused: failed as it was issued, or completed at once with failure.
    // - Failed: issued, then completed with failure within the wait.
    // - TimedOut: not completed within `wait`: it was cancelled and has ended (bytes 0).
    // - Cancelled: see above.
    // `wait` is measured on steady_clock from the issue; 0 (or less) does not wait at all, and
    // WaitWithoutLimit waits until completion. A driver that ends the request by a time-out of its
    // own (one carried in the block, say) completes it: Ok or Failed, not TimedOut. After the wait
    // the call may block a short, bounded time more to cancel and reap the request.
    virtual IoResult IoControl(DeviceFile file, std::uint32_t code, const void* in,
                               std::uint32_t inSize, void* out, std::uint32_t outSize,
                               std::chrono::milliseconds wait) = 0;

    // DeviceIoControl without an OVERLAPPED record: waits for the driver to complete the request,
    // with no limit of its own (the driver's own time-outs end it). Win32 issues it overlapped
    // and waits without limit, since the file was opened for overlapped I/O. Results: Ok; Failed
    // when the driver refused the request or completed it with failure (not told apart);
    // Cancelled.
    virtual IoResult IoControlSync(DeviceFile file, std::uint32_t code, const void* in,
                                   std::uint32_t inSize, void* out, std::uint32_t outSize) = 0;

    // The system's error code (errno, a libusb error, GetLastError or a CONFIGRET, or a sim code)
    // of the last failure of a call on this thread; 0 when none. For diagnostics only.
    virtual std::uint32_t LastOsError() const = 0;
};

// For backends: answers a text query by the text protocol above, for text of any character type.
template <typename Char, typename Text>
std::uint32_t AnswerText(const Text& text, Char* buffer, std::uint32_t size, std::uint32_t* required) {
    const auto needed = static_cast<std::uint32_t>(text.size() + 1);
    if (required != nullptr) *required = needed;
    if (size < needed) return ERROR_INSUFFICIENT_BUFFER;
    std::copy(text.begin(), text.end(), buffer);
    buffer[text.size()] = Char{};
    return ERROR_SUCCESS;
}

// The installed USB layer. Before anything is installed: no USB devices, no interfaces of any
// class (both lists empty), every open fails and every request is Refused (IoControlSync: Failed).
Usb& Current();

// Makes `usb` the process's USB layer (nullptr: back to the empty one). The caller keeps
// ownership and keeps it alive while it is installed; install before any run starts.
void Install(Usb* usb);

}  // namespace platform::usb

#include "platform/comm/win32.h"

// After comm.h: from here on the system's macros of the same names (and values) stand for its
// constants, so the code below names them bare.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <setupapi.h>

#include <algorithm>
#include <cwchar>
#include <string>
#include <vector>

#include "platform/wait/wait.h"

namespace platform::comm {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

thread_local std::uint32_t t_lastError = 0;

// Keeps `error` as the calling thread's last failure; returns false for the caller's return.
bool Fail(DWORD error) {
    t_lastError = error;
    return false;
}

bool FailWithLastError() { return Fail(GetLastError()); }

// `start` + `span`, held at the clock's end instead of overflowing.
Clock::time_point After(Clock::time_point start, milliseconds span) {
    if (span <= milliseconds::zero()) return start;
    if (span >= std::chrono::duration_cast<milliseconds>(Clock::time_point::max() - start))
        return Clock::time_point::max();
    return start + span;
}

// A rate the driver rounds to what its clock can make is taken if it stays within this many
// parts per thousand of the rate asked for, as on Linux: a UART receiver tolerates a few percent.
constexpr std::uint64_t kRateToleranceParts = 20;

bool RateTaken(std::uint32_t asked, std::uint32_t got) {
    const std::uint64_t difference = asked > got ? asked - got : got - asked;
    return difference * 1000 <= static_cast<std::uint64_t>(asked) * kRateToleranceParts;
}

// The largest value of the DCB's two-bit fields (fDtrControl, fRtsControl).
constexpr std::uint8_t kTwoBitFieldLimit = 3;

// A driver command has no wait of the caller's; one the driver has not completed by then is
// cancelled and counts as refused, so that a driver that never answers cannot hold a run.
constexpr milliseconds kDriverCommandWait{5000};

// A manual-reset event owned for the length of one call.
class Event {
public:
    Event() : m_handle(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    ~Event() {
        if (m_handle != nullptr) CloseHandle(m_handle);
    }
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    HANDLE Get() const { return m_handle; }

private:
    HANDLE m_handle;
};

// How an overlapped operation ended.
enum class Ended {
    Completed,  // the driver completed it; `bytes` is its count
    Refused,    // the driver failed it (or it could not be started); `error` says why
    Deadline,   // the wait ran out first; the operation was cancelled and has ended
    Cancelled,  // the worker waits were cancelled first; the operation was cancelled and has ended
};

struct Outcome {
    Ended ended = Ended::Refused;
    DWORD bytes = 0;
    DWORD error = 0;
};

// Carries out one overlapped operation from its start to its end. `start` begins it with the
// given OVERLAPPED record and returns the call's result; `abandon` makes it end early (CancelIoEx,
// and whatever else the kind of operation needs). The completion event is waited for together
// with an event the cancel of the worker waits sets; whatever ends the wait, the operation has
// ended when this returns, so nothing touches the caller's buffers afterwards.
template <typename Start, typename Abandon>
Outcome RunOverlapped(HANDLE file, Clock::time_point deadline, Start start, Abandon abandon) {
    const Event done;
    const Event cancelled;
    if (done.Get() == nullptr || cancelled.Get() == nullptr) return {Ended::Refused, 0, GetLastError()};
    // Registered before the operation starts and the flag tested after, so that a cancel between
    // the two is not missed.
    const wait::CancelHook hook([event = cancelled.Get()] { SetEvent(event); });
    if (wait::WorkerWaitsCancelled()) SetEvent(cancelled.Get());

    OVERLAPPED ov{};
    ov.hEvent = done.Get();
    Ended cause = Ended::Completed;
    DWORD waitError = 0;
    if (!start(&ov)) {
        const DWORD error = GetLastError();
        if (error != ERROR_IO_PENDING) return {Ended::Refused, 0, error};  // never started
        // Completion first: an operation that has ended counts even when the waits are cancelled.
        const HANDLE events[2] = {done.Get(), cancelled.Get()};
        for (;;) {
            DWORD slice = INFINITE;
            if (deadline != Clock::time_point::max()) {
                const Clock::time_point now = Clock::now();
                const auto left = deadline > now ? std::chrono::ceil<milliseconds>(deadline - now).count() : 0;
                slice = static_cast<DWORD>(std::min<long long>(left, INFINITE - 1));
            }
            const DWORD woke = WaitForMultipleObjects(2, events, FALSE, slice);
            if (woke == WAIT_OBJECT_0) break;
            if (woke == WAIT_OBJECT_0 + 1) {
                cause = Ended::Cancelled;
                break;
            }
            if (woke == WAIT_TIMEOUT) {
                // The slice is whole milliseconds of a coarser clock: the deadline decides.
                if (Clock::now() < deadline) continue;
                cause = Ended::Deadline;
                break;
            }
            waitError = GetLastError();
            cause = Ended::Refused;
            break;
        }
        if (cause != Ended::Completed) abandon(&ov);
    }
    // Waits for an abandoned operation to end; for one that has ended it returns at once.
    DWORD bytes = 0;
    if (GetOverlappedResult(file, &ov, &bytes, TRUE)) return {Ended::Completed, bytes, 0};
    const DWORD error = GetLastError();
    if (cause == Ended::Completed) return {Ended::Refused, bytes, error};
    if (cause == Ended::Refused) return {Ended::Refused, 0, waitError};
    return {cause, 0, error};
}

// What most operations need to end early: the driver cancels it.
auto CancelOperation(HANDLE file) {
    return [file](OVERLAPPED* ov) { CancelIoEx(file, ov); };
}

// The result of a read or a write.
IoResult Transferred(const Outcome& outcome) {
    switch (outcome.ended) {
        case Ended::Completed: return {Status::Ok, outcome.bytes};
        case Ended::Deadline: return {Status::TimedOut, 0};
        case Ended::Cancelled: return {Status::Cancelled, 0};
        case Ended::Refused: break;
    }
    // The port's time-outs ended it: a completion with what was moved. Windows reports it as a
    // success; wine fails a read that got nothing with ERROR_TIMEOUT.
    if (outcome.error == ERROR_TIMEOUT) return {Status::Ok, outcome.bytes};
    Fail(outcome.error);
    return {};
}

// The setup class of serial and parallel ports, GUID_DEVCLASS_PORTS.
constexpr GUID kPortsClass{0x4D36E978, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

std::string Utf8(const std::wstring& text) {
    if (text.empty()) return {};
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                         nullptr);
    if (size <= 0) return {};
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
    return out;
}

// A device's registry property as its strings: the one of a REG_SZ, each of a REG_MULTI_SZ; none
// when the device has no such property.
std::vector<std::string> DeviceStrings(HDEVINFO set, SP_DEVINFO_DATA& device, DWORD property) {
    DWORD type = 0, needed = 0;
    SetupDiGetDeviceRegistryPropertyW(set, &device, property, &type, nullptr, 0, &needed);
    if (needed == 0 || (type != REG_SZ && type != REG_MULTI_SZ)) return {};
    // Two wide characters more than asked for: the closing NULs a stored value may lack.
    std::vector<wchar_t> buffer(needed / sizeof(wchar_t) + 2, L'\0');
    if (!SetupDiGetDeviceRegistryPropertyW(set, &device, property, &type, reinterpret_cast<BYTE*>(buffer.data()), needed,
                                           nullptr)) {
        return {};
    }
    std::vector<std::string> strings;
    for (const wchar_t* at = buffer.data(); *at != L'\0'; at += std::wcslen(at) + 1) {
        strings.push_back(Utf8(at));
        if (type == REG_SZ) break;
    }
    return strings;
}

// Whether the device's key names it `portName` ("PortName", the name the port opens by).
bool NamedPort(HDEVINFO set, SP_DEVINFO_DATA& device, const std::wstring& portName) {
    HKEY key = SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_QUERY_VALUE);
    if (key == INVALID_HANDLE_VALUE) return false;
    wchar_t name[64] = {};
    DWORD type = 0;
    DWORD bytes = sizeof name - sizeof(wchar_t);  // room for a NUL the value may lack
    const bool named = RegQueryValueExW(key, L"PortName", nullptr, &type, reinterpret_cast<BYTE*>(name), &bytes) ==
                           ERROR_SUCCESS &&
                       type == REG_SZ && _wcsicmp(name, portName.c_str()) == 0;
    RegCloseKey(key);
    return named;
}

}  // namespace

struct Win32Ports::Port {
    HANDLE file = INVALID_HANDLE_VALUE;
    std::wstring name;    // as opened ("COM3"): SetupAPI knows the port's device by it
    DWORD eventMask = 0;  // the mask last set, which a given-up comm-event wait sets again

    Port() = default;
    Port(const Port&) = delete;
    Port& operator=(const Port&) = delete;
    ~Port() {
        if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    }
};

Win32Ports::Win32Ports() = default;

Win32Ports::~Win32Ports() {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_ports.clear();
}

std::shared_ptr<Win32Ports::Port> Win32Ports::Find(PortHandle port) {
    std::lock_guard<std::mutex> guard(m_mutex);
    const auto found = m_ports.find(port);
    if (found == m_ports.end()) {
        Fail(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return found->second;
}

PortHandle Win32Ports::Open(std::wstring_view name) {
    // CreateFileW would end the name at a NUL and open another port than the one asked for.
    if (name.find(L'\0') != std::wstring_view::npos) {
        Fail(ERROR_INVALID_NAME);
        return InvalidPortHandle;
    }
    std::wstring path = L"\\\\.\\";
    path.append(name);
    auto port = std::make_shared<Port>();
    port->file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OVERLAPPED, nullptr);
    if (port->file == INVALID_HANDLE_VALUE) {
        FailWithLastError();
        return InvalidPortHandle;
    }
    port->name.assign(name);
    std::lock_guard<std::mutex> guard(m_mutex);
    const PortHandle handle = m_nextHandle++;
    m_ports.emplace(handle, std::move(port));
    return handle;
}

void Win32Ports::Close(PortHandle handle) {
    if (handle == InvalidPortHandle) return;
    std::shared_ptr<Port> port;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        const auto found = m_ports.find(handle);
        if (found == m_ports.end()) {
            Fail(ERROR_INVALID_HANDLE);
            return;
        }
        port = std::move(found->second);
        m_ports.erase(found);
    }
    // The file handle closes with the last holder: here, unless a call on another thread still
    // uses the port.
}

bool Win32Ports::SetState(PortHandle handle, const Dcb& dcb) {
    const std::shared_ptr<Port> port = Find(handle);
    if (!port) return false;
    // A value the two-bit fields cannot hold is refused, not cut to another mode.
    if (dcb.fDtrControl > kTwoBitFieldLimit || dcb.fRtsControl > kTwoBitFieldLimit)
        return Fail(ERROR_INVALID_PARAMETER);

    DCB d{};
    d.DCBlength = sizeof(DCB);
    d.BaudRate = dcb.BaudRate;
    d.fBinary = dcb.fBinary != 0;
    d.fParity = dcb.fParity != 0;
    d.fOutxCtsFlow = dcb.fOutxCtsFlow != 0;
    d.fOutxDsrFlow = dcb.fOutxDsrFlow != 0;
    d.fDtrControl = dcb.fDtrControl;
    d.fDsrSensitivity = dcb.fDsrSensitivity != 0;
    d.fTXContinueOnXoff = dcb.fTXContinueOnXoff != 0;
    d.fOutX = dcb.fOutX != 0;
    d.fInX = dcb.fInX != 0;
    d.fErrorChar = dcb.fErrorChar != 0;
    d.fNull = dcb.fNull != 0;
    d.fRtsControl = dcb.fRtsControl;
    d.fAbortOnError = dcb.fAbortOnError != 0;
    d.wReserved = dcb.wReserved;
    d.XonLim = dcb.XonLim;
    d.XoffLim = dcb.XoffLim;
    d.ByteSize = dcb.ByteSize;
    d.Parity = dcb.Parity;
    d.StopBits = dcb.StopBits;
    d.XonChar = dcb.XonChar;
    d.XoffChar = dcb.XoffChar;
    d.ErrorChar = dcb.ErrorChar;
    d.EofChar = dcb.EofChar;
    d.EvtChar = dcb.EvtChar;
    d.wReserved1 = dcb.wReserved1;
    if (!SetCommState(port->file, &d)) return FailWithLastError();

    // A driver may keep what it can do and drop the rest without an error: compare.
    DCB held{};
    held.DCBlength = sizeof(DCB);
    if (!GetCommState(port->file, &held)) return FailWithLastError();
    if (!RateTaken(d.BaudRate, held.BaudRate) || held.ByteSize != d.ByteSize || held.Parity != d.Parity ||
        held.StopBits != d.StopBits)
        return Fail(ERROR_INVALID_PARAMETER);
    return true;
}

bool Win32Ports::GetState(PortHandle handle, Dcb* dcb) {
    const std::shared_ptr<Port> port = Find(handle);
    if (!port) return false;
    if (dcb == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    DCB d{};
    d.DCBlength = sizeof(DCB);
    if (!GetCommState(port->file, &d)) return FailWithLastError();

    Dcb state;
    state.DCBlength = d.DCBlength;
    state.BaudRate = d.BaudRate;
    state.fBinary = static_cast<std::uint8_t>(d.fBinary);
    state.fParity = static_cast<std::uint8_t>(d.fParity);
    state.fOutxCtsFlow = static_cast<std::uint8_t>(d.fOutxCtsFlow);
    state.fOutxDsrFlow = static_cast<std::uint8_t>(d.fOutxDsrFlow);
    state.fDtrControl = static_cast<std::uint8_t>(d.fDtrControl);
    state.fDsrSensitivity = static_cast<std::uint8_t>(d.fDsrSensitivity);
    state.fTXContinueOnXoff = static_cast<std::uint8_t>(d.fTXContinueOnXoff);
    state.fOutX = static_cast<std::uint8_t>(d.fOutX);
    state.fInX = static_cast<std::uint8_t>(d.fInX);
    state.fErrorChar = static_cast<std::uint8_t>(d.fErrorChar);
    state.fNull = static_cast<std::uint8_t>(d.fNull);
    state.fRtsControl = static_cast<std::uint8_t>(d.fRtsControl);
    state.fAbortOnError = static_cast<std::uint8_t>(d.fAbortOnError);
    state.wReserved = d.wReserved;
    state.XonLim = d.XonLim;
    state.XoffLim = d.XoffLim;
    state.ByteSize = d.ByteSize;
    state.Parity = d.Parity;
    state.StopBits = d.StopBits;
    state.XonChar = d.XonChar;
    state.XoffChar = d.XoffChar;
    state.ErrorChar = d.ErrorChar;
    state.EofChar = d.EofChar;
    state.EvtChar = d.EvtChar;
    state.wReserved1 = d.wReserved1;
    *dcb = state;
    return true;
}

bool Win32Ports::GetTimeouts(PortHandle handle, CommTimeouts* timeouts) {
    const std::shared_ptr<Port> port = Find(handle);
    if (!port) return false;
    if (timeouts == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    COMMTIMEOUTS t{};
    if (!GetCommTimeouts(port->file, &t)) return FailWithLastError();
    *timeouts = {t.ReadIntervalTimeout, t.ReadTotalTimeoutMultiplier, t.ReadTotalTimeoutConstant,
                 t.WriteTotalTimeoutMultiplier, t.WriteTotalTimeoutConstant};
    return true;
}

bool Win32Ports::SetTimeouts(PortHandle handle, const CommTimeouts& timeouts) {
    const std::shared_ptr<Port> port = Find(handle);
    if (!port) return false;
    COMMTIMEOUTS t{timeouts.ReadIntervalTimeout, timeouts.ReadTotalTimeoutMultiplier,
                   timeouts.ReadTotalTimeoutConstant, timeouts.WriteTotalTimeoutMultiplier,
                   timeouts.WriteTotalTimeoutConstant};
    if (!SetCommTimeouts(port->file, &t)) return FailWithLastError();
    return true;
}

bool Win32Ports::SetupQueues(PortHandle handle, std::uint32_t inQueue, std::uint32_t outQueue) {
    const std::shared_ptr<Port> port = Find(handle);
    if (!port) return false;
    if (!SetupComm(port->file, inQueue, outQueue)) return FailWithLastError();
    return true;
}

bool Win32Ports::SetEventMask(PortHandle handle, std::uint32_t mask) {
    const std::shared_ptr<Port> port = Find(handle);
    if (!port) return false;
    if (!SetCommMask(port->file, mask)) return FailWithLastError();
    port->eventMask = mask;
    return true;
}

Status Win32Ports::WaitEvent(PortHandle handle, std::uint32_t* events, milliseconds wait) {
    const std::shared_ptr<Port> port = Find(handle);
    if (!port) return Status::Failed;
    if (port->eventMask == 0) {
        Fail(ERROR_INVALID_PARAMETER);  // nothing to wait for
        return Status::Failed;
    }
    const Clock::time_point deadline = After(Clock::now(), wait);
    // WaitCommEvent reports only characters that arrive after the mask was set; one that is
    // already queued ends the wait here, cancelled or not. ClearCommError also clears the
    // driver's error state, which nothing else here reads.
    if ((port->eventMask & EV_RXCHAR) != 0) {
        DWORD errors = 0;
        COMSTAT stat{};
        if (!ClearCommError(port->file, &errors, &stat)) {
            FailWithLastError();
            return Status::Failed;
        }
        if (stat.cbInQue > 0) {
            if (events != nullptr) *events = EV_RXCHAR;
            return Status::Ok;
        }
    }

    DWORD happened = 0;
    const HANDLE file = port->file;
    const DWORD mask = port->eventMask;
    const Outcome outcome = RunOverlapped(
        file, deadline, [&](OVERLAPPED* ov) { return WaitCommEvent(file, &happened, ov); },
        [&](OVERLAPPED* ov) {
            // Setting the mask again ends a pending wait too, for a driver that does not cancel.
            CancelIoEx(file, ov);
            SetCommMask(file, mask);
        });
    switch (outcome.ended) {
        case Ended::Completed:
            if (events != nullptr) *events = happened;
            return Status::Ok;
        case Ended::Deadline: return Status::TimedOut;
        case Ended::Cancelled: return Status::Cancelled;
        case Ended::Refused: break;
    }
    Fail(outcome.error);
    return Status::Failed;
}

IoResult Win32Ports::Write(PortHandle handle, const std::uint8_t* data, std::uint32_t count,
                           milliseconds wait) {
    const std::shared_ptr<Port> port = Find(handle);
    if (!port) return {};
    if (count == 0) return {Status::Ok, 0};
    if (data == nullptr) {
        Fail(ERROR_INVALID_PARAMETER);
        return {};
    }
    const HANDLE file = port->file;
    return Transferred(RunOverlapped(
        file, After(Clock::now(), wait),
        [&](OVERLAPPED* ov) { return WriteFile(file, data, count, nullptr, ov); }, CancelOperation(file)));
}

IoResult Win32Ports::Read(PortHandle handle, std::uint8_t* buffer, std::uint32_t count, milliseconds wait) {
    const std::shared_ptr<Port> port = Find(handle);
    if (!port) return {};
    if (count == 0) return {Status::Ok, 0};
    if (buffer == nullptr) {
        Fail(ERROR_INVALID_PARAMETER);
        return {};
    }
    const HANDLE file = port->file;
    return Transferred(RunOverlapped(
        file, After(Clock::now(), wait),
        [&](OVERLAPPED* ov) { return ReadFile(file, buffer, count, nullptr, ov); }, CancelOperation(file)));
}

bool Win32Ports::EscapeFunction(PortHandle handle, std::uint32_t code) {
    const std::shared_ptr<Port> port = Find(handle);
    if (!port) return false;
    // The four line codes only: this layer offers none of the others (SETBREAK, SETXOFF...).
    if (code != SETRTS && code != CLRRTS && code != SETDTR && code != CLRDTR) return Fail(ERROR_INVALID_PARAMETER);
    if (!EscapeCommFunction(port->file, code)) return FailWithLastError();
    return true;
}

bool Win32Ports::GetModemStatus(PortHandle handle, std::uint32_t* status) {
    const std::shared_ptr<Port> port = Find(handle);
    if (!port) return false;
    if (status == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    DWORD word = 0;
    if (!GetCommModemStatus(port->file, &word)) return FailWithLastError();
    *status = word;
    return true;
}

bool Win32Ports::DriverCommand(PortHandle handle, std::uint32_t code, const void* in, std::uint32_t inSize,
                               void* out, std::uint32_t outSize, std::uint32_t* returned) {
    if (returned != nullptr) *returned = 0;
    const std::shared_ptr<Port> port = Find(handle);
    if (!port) return false;
    // The port is open for overlapped I/O, so the request is too.
    const HANDLE file = port->file;
    const Outcome outcome = RunOverlapped(
        file, After(Clock::now(), kDriverCommandWait),
        [&](OVERLAPPED* ov) {
            return DeviceIoControl(file, code, const_cast<void*>(in), inSize, out, outSize, nullptr, ov);
        },
        CancelOperation(file));
    switch (outcome.ended) {
        case Ended::Completed:
            if (returned != nullptr) *returned = outcome.bytes;
            return true;
        case Ended::Deadline: return Fail(ERROR_TIMEOUT);
        case Ended::Cancelled: return Fail(ERROR_OPERATION_ABORTED);
        case Ended::Refused: break;
    }
    return Fail(outcome.error);
}

bool Win32Ports::GetErrorCounters(PortHandle handle, ErrorCounters*) {
    const std::shared_ptr<Port> port = Find(handle);
    if (!port) return false;
    // ClearCommError gives the kinds of error since its last call (CE_FRAME, CE_OVERRUN...), not
    // their counts, and reading it clears them: there is nothing to count from.
    return Fail(ERROR_NOT_SUPPORTED);
}

bool Win32Ports::GetAdapterFacts(PortHandle handle, AdapterFacts* facts) {
    const std::shared_ptr<Port> port = Find(handle);
    if (!port) return false;
    if (facts == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    HDEVINFO set = SetupDiGetClassDevsW(&kPortsClass, nullptr, nullptr, DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE) return FailWithLastError();
    bool found = false;
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    for (DWORD index = 0; !found && SetupDiEnumDeviceInfo(set, index, &device); ++index) {
        if (!NamedPort(set, device, port->name)) continue;
        found = true;
        AdapterFacts read;
        if (const std::vector<std::string> service = DeviceStrings(set, device, SPDRP_SERVICE); !service.empty())
            read.driver = service.front();
        read.hardwareIds = DeviceStrings(set, device, SPDRP_HARDWAREID);
        *facts = std::move(read);
    }
    SetupDiDestroyDeviceInfoList(set);
    return found ? true : Fail(ERROR_NOT_FOUND);
}

std::uint32_t Win32Ports::LastOsError() const { return t_lastError; }

}  // namespace platform::comm

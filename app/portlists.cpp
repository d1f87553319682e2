// The three port lists and their refresh when a port arrives or leaves.
#include <cwctype>
#include <memory>
#include <new>

#include "app/quintaradlg.h"

namespace {

namespace devices = platform::devices;

// The device list is read into a buffer that doubles until the names fit; past this many
// characters a list is taken to be broken rather than grown further.
constexpr std::uint32_t kFirstBufferChars = 4096;
// Doubling from 4096 (2^12) allows twelve retries: 2^24 is still tried, and the next size, 2^25,
// is refused.
constexpr std::uint32_t kLargestBufferChars = 1u << 24;

// Ignores case, so "com3" matches as well. The tests stop at the first mismatch, so a name shorter
// than three characters is never read past its terminator.
bool IsComPrefix(const wchar_t* name) {
    return std::towupper(static_cast<wint_t>(name[0])) == L'C' &&
           std::towupper(static_cast<wint_t>(name[1])) == L'O' &&
           std::towupper(static_cast<wint_t>(name[2])) == L'M';
}

}  // namespace

// Null and empty text count as not digits, which is what rejects a bare "COM". Only the ASCII
// digits pass.
bool CQuintaraDlg::IsAllDigits(const wchar_t* text) {
    if (text == nullptr || *text == L'\0') return false;
    for (; *text != L'\0'; ++text)
        if (*text < L'0' || *text > L'9') return false;
    return true;
}

// Fills ports with the numbers of the COM names, in the order the device layer lists them. True
// means that the list could be read, even if it held no COM port. On false, ports is empty and the
// last error tells why.
bool CQuintaraDlg::EnumeratePorts(std::vector<std::uint32_t>& ports) {
    ports.clear();
    devices::Devices& layer = devices::Current();
    if (!layer.IsNtPlatform()) {
        SetLastError(devices::ERROR_CALL_NOT_IMPLEMENTED);
        return false;
    }
    bool found = false;
    for (std::uint32_t size = kFirstBufferChars;;) {
        // A size over the limit takes the same null path as a failed allocation, so both end as
        // out of memory.
        std::unique_ptr<wchar_t[]> buffer(size <= kLargestBufferChars ? new (std::nothrow) wchar_t[size] : nullptr);
        if (buffer == nullptr) {
            SetLastError(devices::ERROR_OUTOFMEMORY);
            break;
        }
        std::uint32_t error = 0;
        const std::uint32_t stored = layer.QueryDosDevice(buffer.get(), size, &error);
        if (stored == 0) {
            SetLastError(error);
            // Only a too-small buffer is worth another try, for example 4096 and then 8192
            // characters; any other error ends the search.
            if (error == devices::ERROR_INSUFFICIENT_BUFFER) {
                size *= 2;
                continue;
            }
            break;
        }
        found = true;
        // Walk the names up to the empty one, never past what was stored.
        const wchar_t* end = buffer.get() + std::min(stored, size);
        for (const wchar_t* name = buffer.get(); name < end && *name != L'\0';) {
            const wchar_t* next = name;
            while (next < end && *next != L'\0') ++next;
            if (next == end) break;  // an unterminated last name is no name
            // IsAllDigits runs to a terminator, so the check above for an unterminated name has to
            // come first. "COM10" passes and gives 10, while "COMPORT" fails on its fourth
            // character.
            if (next - name > 3 && IsComPrefix(name) && IsAllDigits(name + 3)) {
                unsigned long long number = 0;
                // Stopping once the value exceeds 32 bits keeps the 64-bit sum from overflowing,
                // however long the name is. COM4294967295 is kept and COM4294967296 is dropped.
                for (const wchar_t* digit = name + 3; digit < next && number <= 0xFFFFFFFFull; ++digit)
                    number = number * 10 + static_cast<unsigned>(*digit - L'0');
                if (number <= 0xFFFFFFFFull) ports.push_back(static_cast<std::uint32_t>(number));
            }
            name = next + 1;
        }
        break;
    }
    return found;
}

// Rebuilds all three lists from one enumeration, so they hold the same ports. A failed enumeration
// leaves ports empty, and the lists are then empty too.
void CQuintaraDlg::RefreshPortLists() {
    std::vector<std::uint32_t> ports;
    EnumeratePorts(ports);
    m_cbDevice1.ResetContent();
    m_cbDevice2.ResetContent();
    m_cbYCableDevice.ResetContent();
    for (std::uint32_t port : ports) {
        CString text;
        text.Format(L"COM%u", port);
        m_cbDevice1.AddString(text);
        m_cbDevice2.AddString(text);
        m_cbYCableDevice.AddString(text);
    }
    // The defaults are entries 0, 1 and 2, so that the three roles start on different entries.
    // With two ports found, the Y-cable list has no selection.
    if (m_cbDevice1.GetCount() >= 1) m_cbDevice1.SetCurSel(0);
    if (m_cbDevice2.GetCount() >= 2) m_cbDevice2.SetCurSel(1);
    if (m_cbYCableDevice.GetCount() >= 3) m_cbYCableDevice.SetCurSel(2);
}

// Needs m_pDevNotify to point at an allocated handle. On failure that holder is freed and the
// pointer set to null, which ReleaseResources takes as nothing to unregister.
bool CQuintaraDlg::RegisterForDeviceChanges() {
    *m_pDevNotify = nullptr;
    devices::DevBroadcastDeviceInterface filter{};
    static_assert(sizeof(filter) == 32, "the filter record is 32 bytes, as the system expects");
    filter.dbcc_size = sizeof(filter);
    filter.dbcc_devicetype = devices::DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_classguid = devices::GUID_DEVINTERFACE_COMPORT;
    *m_pDevNotify = devices::Current().RegisterDeviceNotification(
        GetSafeHwnd(), filter,
        devices::DEVICE_NOTIFY_WINDOW_HANDLE | devices::DEVICE_NOTIFY_ALL_INTERFACE_CLASSES);
    if (*m_pDevNotify == nullptr) {
        delete m_pDevNotify;
        m_pDevNotify = nullptr;
        return false;
    }
    return true;
}

// Handles port changes ahead of the message map, then passes the message on to the base class in
// every case. The header behind lParam is read only for the two events tested and only if lParam
// is not null.
BOOL CQuintaraDlg::OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
    if (message == WM_DEVICECHANGE &&
        (wParam == devices::DBT_DEVICEARRIVAL || wParam == devices::DBT_DEVICEREMOVECOMPLETE) &&
        lParam != 0 &&
        reinterpret_cast<const devices::DevBroadcastHdr*>(lParam)->dbch_devicetype == devices::DBT_DEVTYP_PORT) {
        // The indices must be taken before the refresh, which empties the lists and selects the
        // defaults. An old index is put back only if the new list still reaches that far.
        const int device1 = m_cbDevice1.GetCount() >= 1 ? m_cbDevice1.GetCurSel() : CB_ERR;
        const int device2 = m_cbDevice2.GetCount() >= 2 ? m_cbDevice2.GetCurSel() : CB_ERR;
        RefreshPortLists();
        if (device1 != CB_ERR && device1 < m_cbDevice1.GetCount()) m_cbDevice1.SetCurSel(device1);
        if (device2 != CB_ERR && device2 < m_cbDevice2.GetCount()) m_cbDevice2.SetCurSel(device2);
    }
    return CDialogEx::OnWndMsg(message, wParam, lParam, result);
}

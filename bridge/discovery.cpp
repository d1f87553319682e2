#include "bridge/discovery.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cwchar>
#include <string>

#include "bridge/bridgeconstants.h"
#include "platform/wait/wait.h"
#include "platform/usb/usb.h"

namespace {

namespace usb = platform::usb;
using std::chrono::milliseconds;

// A token buffer holds 199 characters and its NUL; a longer "VID_"/"PID_" token cannot be held
// and is passed over, as if the fragment were not there.
constexpr std::size_t kTokenCapacity = 199;
constexpr std::size_t kInstanceIdChars = 260;

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'#' || c == L'&'; }

bool StartsWith(const wchar_t* text, const wchar_t* prefix) {
    return std::wcsncmp(text, prefix, std::wcslen(prefix)) == 0;
}

// Reads hexadecimal digits up to the first other character, kept to 16 bits.
std::uint16_t ReadHex16(const wchar_t* digits) {
    std::uint32_t value = 0;
    for (; std::iswxdigit(static_cast<wint_t>(*digits)); ++digits) {
        const wchar_t c = *digits;
        // Setting bit 0x20 folds capitals to small letters, so 'B' and 'b' both give 11. The mask
        // below keeps the last four digits: "12345" ends as 0x2345.
        const std::uint32_t digit = c <= L'9' ? c - L'0' : (c | 0x20) - L'a' + 10;
        value = ((value << 4) | digit) & 0xFFFFu;
    }
    return static_cast<std::uint16_t>(value);
}

std::uint16_t ReadDecimal16(const wchar_t* digits) {
    std::uint32_t value = 0;
    for (; *digits >= L'0' && *digits <= L'9'; ++digits) value = (value * 10 + (*digits - L'0')) & 0xFFFFu;
    return static_cast<std::uint16_t>(value);
}

// The wanted ID from its text: "0x"/"0X" and hexadecimal, or decimal.
std::uint16_t ReadWanted(const wchar_t* text) {
    if (text[0] == L'0' && (text[1] == L'x' || text[1] == L'X')) return ReadHex16(text + 2);
    return ReadDecimal16(text);
}

// The device's ID from a "VID_xxxx" or "PID_xxxx" token: the part behind its first underscore.
std::uint16_t ReadTokenId(const std::wstring& token) {
    // Relies on the token starting with "VID_" or "PID_": the underscore is then at index 3 and
    // the digits start at 4.
    return ReadHex16(token.c_str() + token.find(L'_') + 1);
}

std::wstring IdText(std::uint16_t id) {
    wchar_t text[8];
    std::swprintf(text, 8, L"0x%04X", static_cast<unsigned>(id));
    return text;
}

}  // namespace

bool InstanceIdMatches(wchar_t* instanceId, const wchar_t* vendorText, const wchar_t* productText) {
    std::wstring vidToken;
    std::wstring pidToken;
    wchar_t* cursor = instanceId;
    for (;;) {
        while (*cursor != L'\0' && IsSeparator(*cursor)) *cursor++ = L'\0';
        if (*cursor == L'\0') return false;
        const wchar_t* token = cursor;
        while (*cursor != L'\0' && !IsSeparator(*cursor)) ++cursor;
        const std::size_t length = static_cast<std::size_t>(cursor - token);
        if (length <= kTokenCapacity) {
            if (StartsWith(token, L"VID_")) vidToken.assign(token, length);
            else if (StartsWith(token, L"PID_")) pidToken.assign(token, length);
        }
        // Both tokens outlive the turn that found them, so either may come first. After a mismatch
        // the scan goes on, and a later "VID_" or "PID_" token replaces the earlier one.
        if (vidToken.empty() || pidToken.empty()) continue;
        if (ReadTokenId(vidToken) != ReadWanted(vendorText)) continue;
        if (ReadTokenId(pidToken) == ReadWanted(productText)) return true;
    }
}

bool InstanceIdIsBridge(const char* instanceId) {
    // The 8-bit text widened as it is (instance IDs are ASCII), cut where the device list would.
    wchar_t wide[kInstanceIdChars] = {};
    for (std::size_t i = 0; i + 1 < kInstanceIdChars && instanceId[i] != '\0'; ++i)
        wide[i] = static_cast<unsigned char>(instanceId[i]);
    return InstanceIdMatches(wide, IdText(BRIDGE_VENDOR_ID).c_str(), IdText(BRIDGE_PRODUCT_ID).c_str());
}

bool IsBridgePresent() {
    usb::Usb& layer = usb::Current();
    usb::DeviceList* devices = layer.GetPresentUsbDevices();
    if (devices == nullptr) return false;
    const std::wstring vendor = IdText(BRIDGE_VENDOR_ID);
    const std::wstring product = IdText(BRIDGE_PRODUCT_ID);
    bool found = false;
    for (std::uint32_t index = 0;; ++index) {
        // Zeroed afresh for each device, because the match overwrites separators in it with NULs.
        wchar_t instanceId[kInstanceIdChars] = {};
        std::uint32_t required = 0;
        const std::uint32_t result = layer.GetUsbDeviceId(devices, index, instanceId, kInstanceIdChars, &required);
        if (result == usb::ERROR_NO_MORE_ITEMS || result == usb::ERROR_INVALID_PARAMETER) break;
        if (result != usb::ERROR_SUCCESS) continue;  // this one cannot be read: the next may
        if (InstanceIdMatches(instanceId, vendor.c_str(), product.c_str())) {
            platform::wait::Sleep(BridgeSettleWait);
            found = true;
            break;
        }
    }
    layer.DestroyDeviceList(devices);
    return found;
}

std::chrono::milliseconds LongestBridgeWait(std::uint32_t budgetMs) {
    BridgeWaitBudget budget(budgetMs);
    // The waits before the last presence test, then the longer of its two endings.
    std::uint64_t beforeLastTest = budget.ElapsedMs();
    // With a budget of 600000 the last sum within it is 1000 + 239 * 2500 = 598500, and the next
    // is 601000. Settling then ends at 608500, so that ending is the longer.
    for (budget.AddPollWait(); !budget.Exceeded(); budget.AddPollWait()) beforeLastTest = budget.ElapsedMs();
    const auto settled = milliseconds(beforeLastTest) + BridgeSettleWait;
    const auto ranOut = milliseconds(budget.ElapsedMs());
    return std::max(settled, ranOut);
}

bool WaitForBridge(std::uint32_t budgetMs, const std::atomic<std::int32_t>& interrupted) {
    BridgeWaitBudget budget(budgetMs);
    platform::wait::Sleep(milliseconds(BridgeWaitBudget::FirstWaitMs));
    bool found = false;
    for (;;) {
        if (IsBridgePresent()) {
            found = true;
            break;
        }
        platform::wait::Sleep(milliseconds(BridgeWaitBudget::PollWaitMs));
        budget.AddPollWait();
        // An interruption is looked at only here, so one set during the first wait still lets a
        // presence test run, and a bridge found by it still counts.
        if (budget.Exceeded() || interrupted.load() != 0) break;
    }
    // A find leaves the loop before another wait is added, so the budget can fail it only when it
    // is under the first 1000 ms.
    return found && !budget.Exceeded();
}

// Whether a bridge with the build-constant vendor and product IDs is present on the USB bus, and
// the wait for one. Any present device with both IDs counts, whichever port it serves.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

// True when the instance ID carries a "VID_" fragment with the wanted vendor ID and a "PID_"
// fragment with the wanted product ID. The instance ID is split in place at '\', '#' and '&'.
// The wanted IDs are text: hexadecimal after "0x" or "0X", decimal otherwise.
bool InstanceIdMatches(wchar_t* instanceId, const wchar_t* vendorText, const wchar_t* productText);

// True when an 8-bit instance ID, as the bridge driver's interfaces give it, carries
// BRIDGE_VENDOR_ID and BRIDGE_PRODUCT_ID by the rule of InstanceIdMatches (the ID is not changed).
// It tells a bridge without opening it.
bool InstanceIdIsBridge(const char* instanceId);

// True when a present USB device matches BRIDGE_VENDOR_ID and BRIDGE_PRODUCT_ID; then only after
// a further 10,000 ms, so that the caller uses the bridge ten seconds after it appeared.
bool IsBridgePresent();

// The budget rule of WaitForBridge: the nominal time waited so far, starting with the first
// 1000 ms wait and growing by 2500 ms after each presence test that finds nothing. Only the
// nominal waits count, not the time the tests take.
class BridgeWaitBudget {
public:
    static constexpr std::uint32_t FirstWaitMs = 1000;
    static constexpr std::uint32_t PollWaitMs = 2500;

    explicit BridgeWaitBudget(std::uint32_t budgetMs) : m_budget(budgetMs) {}
    void AddPollWait() { m_elapsed += PollWaitMs; }
    bool Exceeded() const { return m_elapsed > m_budget; }
    std::uint64_t ElapsedMs() const { return m_elapsed; }

private:
    std::uint64_t m_budget;
    std::uint64_t m_elapsed = FirstWaitMs;
};

// The settling wait of IsBridgePresent after it has seen a bridge.
inline constexpr std::chrono::milliseconds BridgeSettleWait{10000};

// The longest WaitForBridge can wait with `budgetMs`, by the same budget rule: every presence test
// but the last finds nothing, and the last finds the bridge and settles, or finds nothing and
// ends the wait. Only the nominal waits count, as in the rule, not the time the tests take.
std::chrono::milliseconds LongestBridgeWait(std::uint32_t budgetMs);

// Waits for a bridge: 1000 ms, then a presence test every 2500 ms until one finds it, the
// budget runs out, or `interrupted` is seen set after a wait. True only when it was found within
// the budget.
bool WaitForBridge(std::uint32_t budgetMs, const std::atomic<std::int32_t>& interrupted);

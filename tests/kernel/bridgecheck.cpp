// The configuration check of the bridges alone, on this computer's layers (udev and libusb over
// usbfs): the stage's own check, without the serial stages before it, for a guest where a
// sequence cannot get that far (cdc_acm reports CTS always on, so the flow-control stage fails
// first). Prints "passed" or "failed", then what the journal kept of the bridges (one JSON line
// each: the search, then every bridge with why it failed), and exits 0 or 1.
#include <cstdio>

#include "bridge/configmemory.h"
#include "journal/report.h"
#include "platform/install.h"

int main() {
    platform::Install os;
    journal::Collector collector;
    journal::Install(&collector);
    bool passed = false;
    {
        journal::RunScope run(6, "Device Memory Configuration Test", 1,
                              journal::RunStarted{"configuration memory of the bridges", false, {}});
        passed = CheckBridgeConfigMemory();
    }
    journal::Install(nullptr);
    std::printf("%s\n", passed ? "passed" : "failed");
    for (const journal::Entry& entry : collector.Entries()) {
        if (std::holds_alternative<journal::BridgesFound>(entry.fact) ||
            std::holds_alternative<journal::BridgeChecked>(entry.fact))
            std::printf("%s\n", journal::ToJsonLine(entry).c_str());
    }
    return passed ? 0 : 1;
}

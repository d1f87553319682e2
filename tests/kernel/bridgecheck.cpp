// The configuration check of the bridges alone, on this computer's layers (udev and libusb over
// usbfs): the stage's own check, without the serial stages before it, for a guest where a
// sequence cannot get that far (cdc_acm reports CTS always on, so the flow-control stage fails
// first). Prints "passed" or "failed" and exits 0 or 1.
#include <cstdio>

#include "bridge/configmemory.h"
#include "platform/install.h"

int main() {
    platform::Install os;
    const bool passed = CheckBridgeConfigMemory();
    std::printf("%s\n", passed ? "passed" : "failed");
    return passed ? 0 : 1;
}

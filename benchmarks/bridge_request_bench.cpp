// The cost of one control request of the bridge library, on the virtual bench's bridge and on the
// libusb layer against a scripted bridge in an umockdev testbed. Prints figures; asserts nothing.
//
//   umockdev-wrapper build/default/benchmarks/bridge_request_bench [--requests N]
//
// On each layer one bridge interface is opened with BridgeOpen, then two requests are timed N
// times each, one after the other as the library sends them: the device descriptor (18 bytes
// in, a standard request) and the configuration block (512 bytes in, the vendor request of the
// configuration-memory check, with configuration access enabled). A request counts only when its
// reply is the descriptor the open read, or the block as read once before. Each time is one
// BridgeControlRequest: the driver block made, the driver request and its wait, the reply
// copied back. On the libusb layer a request goes through libusb's event thread and usbfs
// ioctls that umockdev hands to the scripted bridge over a socket, so most of its cost is the
// emulation's; a real bridge adds its bus time instead. Without umockdev-wrapper only the
// virtual bench is measured and the program ends with 77.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "app/quintara.h"
#include "bridge/bridgeconstants.h"
#include "bridge/bridgelib.h"
#include "platform/usb/posix.h"
#include "platform/usb/usb.h"
#include "sim/bench.h"
#include "sim/installation.h"
#include "tests/umockdev/bridge/scripted_bus.h"

CQuintaraApp theApp;

namespace {

using namespace std::chrono;

constexpr std::uint32_t kWaitMs = 5000;

struct Figures {
    double p50 = 0, p90 = 0, p99 = 0;
    int failed = 0;
};

Figures Summarise(std::vector<double> micros, int failed) {
    Figures f;
    f.failed = failed;
    if (micros.empty()) return f;
    std::sort(micros.begin(), micros.end());
    const auto at = [&](double q) {
        return micros[static_cast<std::size_t>(q * static_cast<double>(micros.size() - 1))];
    };
    f.p50 = at(0.5);
    f.p90 = at(0.9);
    f.p99 = at(0.99);
    return f;
}

// Times `requests` requests; one that fails or whose reply differs from `expected` counts as failed.
Figures Time(BridgeHandle* handle, const UsbSetup& setup, const std::vector<std::uint8_t>& expected, int requests) {
    std::vector<double> micros;
    micros.reserve(static_cast<std::size_t>(requests));
    std::vector<std::uint8_t> data(expected.size());
    const auto length = static_cast<std::uint16_t>(expected.size());
    int failed = 0;
    for (int i = 0; i < requests; ++i) {
        std::fill(data.begin(), data.end(), 0);
        const auto start = steady_clock::now();
        const BridgeStatus status = BridgeControlRequest(handle, setup, data.data(), length, kWaitMs);
        const double us = duration<double, std::micro>(steady_clock::now() - start).count();
        if (status == BRIDGE_SUCCESS && data == expected) micros.push_back(us);
        else ++failed;
    }
    return Summarise(std::move(micros), failed);
}

void Print(const char* layer, const char* request, const Figures& f) {
    std::printf("%-34s %-20s %9.2f %9.2f %9.2f %7d\n", layer, request, f.p50, f.p90, f.p99, f.failed);
}

// Opens the first bridge interface of the installed USB layer and times both requests on it.
bool Measure(const char* layer, int requests) {
    BridgeHandle* handle = nullptr;
    if (BridgeOpen(0, &handle) != BRIDGE_SUCCESS) {
        std::fprintf(stderr, "%s: the bridge did not open\n", layer);
        return false;
    }
    // The replies every request must bring: the descriptor the open read, the block read once.
    const std::vector<std::uint8_t> descriptor(handle->deviceDescriptor.begin(), handle->deviceDescriptor.end());
    Print(layer, "device descriptor", Time(handle, {0x80, 6, 0x0100, 0}, descriptor, requests));
    std::vector<std::uint8_t> block(512);
    if (BridgeSetConfigAccess(handle, true) != BRIDGE_SUCCESS ||
        BridgeReadConfigBlock(handle, block.data()) != BRIDGE_SUCCESS) {
        std::fprintf(stderr, "%s: the configuration block could not be read\n", layer);
        BridgeClose(handle);
        return false;
    }
    Print(layer, "configuration block", Time(handle, {0xC0, 0xB5, 0, 0}, block, requests));
    BridgeSetConfigAccess(handle, false);
    BridgeClose(handle);
    std::fflush(stdout);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    int requests = 2000;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--requests") == 0 && i + 1 < argc) {
            requests = std::atoi(argv[++i]);
        } else {
            requests = 0;
            break;
        }
    }
    if (requests <= 0) {
        std::fprintf(stderr, "usage: umockdev-wrapper %s [--requests N]\n", argv[0]);
        return 2;
    }

    std::printf("one bridge control request, %d of each (microseconds)\n", requests);
    std::printf("%-34s %-20s %9s %9s %9s %7s\n", "layer", "request", "p50", "p90", "p99", "failed");
    bool ok = true;
    {
        std::unique_ptr<sim::Bench> bench = sim::Bench::Default();
        sim::Installation installation(*bench);
        ok = Measure("virtual bench bridge", requests) && ok;
    }

    bridgetest::ScriptedBus bus;  // the emulation is active only once a testbed exists
    if (!bridgetest::ScriptedBus::Active()) {
        std::printf("libusb on umockdev: not measured, no emulated bus: run it as  umockdev-wrapper %s\n", argv[0]);
        return 77;
    }
    if (!bus.AddRootHub(1) || bus.AddBridge({.port = "1-1", .address = 2, .block = bridgetest::GoodBlock()}) == nullptr)
        return 1;
    {
        platform::usb::PosixUsb layer(BRIDGE_VENDOR_ID, BRIDGE_PRODUCT_ID, BridgeInterfaceClassGuid);
        platform::usb::Install(&layer);
        ok = Measure("libusb, scripted umockdev bridge", requests) && ok;
        platform::usb::Install(nullptr);
    }
    return ok ? 0 : 1;
}

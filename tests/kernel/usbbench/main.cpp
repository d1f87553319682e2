// quintara-usb-bench: the virtual bench's ports as USB devices on dummy_hcd, so that the kernel's
// own ftdi_sio (or cdc_acm) serves them and quintara-cli runs on its real Linux layers.
//
// Each bench port gets a configfs gadget with a FunctionFS function: an FT232 cable (or, for a
// bench bridge's UART, the bridge's IDs and strings) whose ep0 vendor requests and bulk
// endpoints this daemon answers through the platform port interface, as a driver would; the
// bridge's own vendor requests go to the bench's bridge through the platform USB interface. With
// --acm, a port is the kernel's ACM function instead, its bytes shuttled between ttyGS* and the
// bench port. With --ch341 or --cp210x, a port is a CH340 of chip version 0x27 (to ch341) or a
// CP2101 (to cp210x): chips whose drivers keep or refuse the framing as those chips make them. With --unanswered REQUEST (its bRequest in hex, b5 say), the bridges take that
// request and never answer it, as a device that has hung does: the host's time-out must end it.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bridge/protocol.h"
#include "platform/comm/comm.h"
#include "platform/devices/devices.h"
#include "platform/usb/usb.h"
#include "platform/wait/wait.h"
#include "sim/bench.h"
#include "sim/bench_config.h"
#include "sim/bridge.h"
#include "sim/installation.h"
#include "tests/kernel/usbbench/ch341.h"
#include "tests/kernel/usbbench/cp210x.h"
#include "tests/kernel/usbbench/ft232.h"
#include "tests/kernel/usbbench/gadget.h"

// After the project's headers: the kernel's USB headers define as macros names that
// bridge/protocol.h declares as constants (with the same values).
#include <linux/usb/ch9.h>
#include <linux/usb/functionfs.h>

namespace usbbench {
namespace {

namespace comm = platform::comm;
namespace usb = platform::usb;
using std::chrono::milliseconds;

const char* const kConfigfs = "/sys/kernel/config/usb_gadget";
// A plain port served as ACM is no FT232: ftdi_sio knows 0403:6001 by itself and would take the
// gadget's vendor interface as a second tty. The Linux Foundation's composite-gadget ID instead.
constexpr std::uint16_t kAcmVendorId = 0x1d6b;
constexpr std::uint16_t kAcmProductId = 0x0104;
const char* const kFfsRoot = "/dev/ffs";
constexpr int kTtyWaitMs = 20000;

std::atomic<bool> g_stop{false};

std::string Narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

std::string Errno(int error) { return error == 0 ? "ok" : std::strerror(error); }

// The bridge requests (bRequest) that the bridges take and never answer (--unanswered).
std::set<std::uint8_t> g_unanswered;
// How long an unanswered request keeps its port's ep0 thread away: far past the host's time-out.
constexpr int kUnansweredMs = 90000;

// A tty in raw mode: the gadget side of an ACM port carries bytes as they are.
void MakeRaw(int fd) {
    termios raw{};
    tcgetattr(fd, &raw);
    cfmakeraw(&raw);
    tcsetattr(fd, TCSANOW, &raw);
}

void OnWakeSignal(int) {}

// The ttys a device backs now, by name, with their sysfs paths.
std::vector<std::pair<std::string, std::string>> Ttys() {
    std::vector<std::pair<std::string, std::string>> ttys;
    DIR* dir = opendir("/sys/class/tty");
    if (dir == nullptr) return ttys;
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.rfind("ttyUSB", 0) != 0 && name.rfind("ttyACM", 0) != 0) continue;
        char real[PATH_MAX];
        const std::string link = "/sys/class/tty/" + name;
        if (realpath(link.c_str(), real) != nullptr) ttys.emplace_back(name, real);
    }
    closedir(dir);
    return ttys;
}

// The chip a port's FunctionFS function speaks as.
enum class Chip { Ft232, Ch341, Cp210x };

const char* ChipName(Chip chip) {
    switch (chip) {
        case Chip::Ch341: return "CH341";
        case Chip::Cp210x: return "CP2101";
        default: return "FT232";
    }
}

struct Port {
    std::size_t index = 0;
    std::wstring name;
    std::string label;  // the name in ASCII, for paths and the log
    const sim::BridgeConfig* bridge = nullptr;
    bool acm = false;
    Chip chip = Chip::Ft232;
    int farEnd = -1;  // the port its TX reaches (ACM mode takes that port's settings)
    std::string gadget, ffs, udc;
    std::string tty;

    int ep0 = -1, epIn = -1, epOut = -1, epInt = -1, gs = -1;
    std::string gsPath;  // the gadget side's tty, of an ACM port
    std::thread ep0Thread, inThread, outThread, intThread;
    unsigned maxPacket = 64;

    std::mutex mutex;  // guards the settings below and the SetState calls
    comm::Dcb dcb;
    bool dtr = false, rts = false;
    std::uint8_t latencyMs = 16;
    // The CH341's registers, as the host last wrote them.
    std::array<std::uint8_t, 256> registers{};
    // The CP2101's state: its UART on (IFC_ENABLE), the line-control word and flow block it
    // holds, its special characters and event mask, and event-insertion mode.
    std::atomic<bool> uartEnabled{false};
    std::atomic<bool> eventMode{false};
    std::uint16_t lineCtl = 0x0800;
    std::array<std::uint8_t, 16> flowBlock = cp210x::EncodeFlow({});
    std::array<std::uint8_t, 6> chars{};
    std::uint16_t eventMask = 0;
    std::atomic<comm::PortHandle> handle{comm::InvalidPortHandle};

    std::atomic<bool> enabled{false};
    // An ACM port between a host's leaving and the next host's configuration: the bytes either
    // way are dropped, as a device that has left the bus loses them. hostGeneration counts the
    // hosts served, so that bytes read from the bench for an earlier one are dropped too.
    std::atomic<bool> hostAway{false};
    std::atomic<unsigned> hostGeneration{0};
    std::atomic<bool> txBusy{false};
    std::atomic<unsigned> purgeAsked{0}, purgeDone{0};
    std::mutex purgeMutex;
    std::condition_variable purgeCv;

    // Off the bench's bus (a bridge after its restart), with the gadget unbound by us.
    bool away = false;
    bool unserved = false;  // the bench port cannot be opened: never bound
    bool ttyPending = false;
    double ttyWaitStart = 0;
};

class Daemon {
public:
    Daemon(sim::Bench& bench, const sim::BenchConfig& config) : m_bench(bench), m_config(config) {}

    bool Setup(const std::vector<std::wstring>& acmPorts, const std::vector<std::wstring>& ch341Ports,
               const std::vector<std::wstring>& cp210xPorts);
    bool BindAll();
    bool WriteReady(const std::string& path);
    void Supervise();
    void Shutdown();

private:
    bool MakeGadget(Port& port);
    bool OpenBenchPort(Port& port);
    bool ApplyState(Port& port, const char* why);
    bool Bind(Port& port);
    void Unbind(Port& port, const char* why);
    std::string FindTty(const Port& port) const;
    void KeepFtdiOff(const Port& port, int waitMs);

    void Ep0Loop(Port& port);
    void Setup(Port& port, const usb_ctrlrequest& setup);
    bool Ft232Request(Port& port, const UsbSetup& setup);
    bool Ch341Request(Port& port, const UsbSetup& setup);
    bool Cp210xRequest(Port& port, const UsbSetup& setup);
    void SetLines(Port& port, std::optional<bool> dtr, std::optional<bool> rts);
    void InterruptLoop(Port& port);
    bool BridgeRequest(Port& port, const UsbSetup& setup);
    void PurgeReceive(Port& port);
    void InLoop(Port& port);
    void OutLoop(Port& port);
    void WriteToBench(Port& port, const std::uint8_t* data, std::uint32_t count);
    void AcmToBench(Port& port);
    void AcmHostLeft(Port& port);
    void AcmHostBack(Port& port);
    void BenchToAcm(Port& port);
    void TakeFarEndSettings(Port& port);
    bool Present(const Port& port) const;
    std::set<std::wstring> PresentPorts() const;

    sim::Bench& m_bench;
    const sim::BenchConfig& m_config;
    std::vector<std::unique_ptr<Port>> m_ports;
};

// ---- set-up ----

bool Daemon::Setup(const std::vector<std::wstring>& acmPorts, const std::vector<std::wstring>& ch341Ports,
                   const std::vector<std::wstring>& cp210xPorts) {
    mkdir(kFfsRoot, 0755);
    for (std::size_t i = 0; i < m_config.ports.size(); ++i) {
        auto port = std::make_unique<Port>();
        port->index = i;
        port->name = m_config.ports[i].name;
        port->label = Narrow(port->name);
        for (const sim::BridgeConfig& bridge : m_config.bridges) {
            if (bridge.port == i) port->bridge = &bridge;
        }
        for (const std::wstring& acm : acmPorts) {
            if (sim::FindPort(m_config, acm) == static_cast<int>(i)) port->acm = true;
        }
        for (const std::wstring& name : ch341Ports) {
            if (sim::FindPort(m_config, name) == static_cast<int>(i)) port->chip = Chip::Ch341;
        }
        for (const std::wstring& name : cp210xPorts) {
            if (sim::FindPort(m_config, name) == static_cast<int>(i)) port->chip = Chip::Cp210x;
        }
        if (port->chip != Chip::Ft232 && port->bridge != nullptr) {
            // The chip's own IDs: to the host the port is that chip's cable, not the bridge.
            Log("%s: served as a %s cable, not as the bench's bridge", port->label.c_str(), ChipName(port->chip));
            port->bridge = nullptr;
        }
        port->registers[ch341::kRegBreak] = 0x01;  // no break
        port->registers[ch341::kRegLcr] = 0xC3;    // receiver and transmitter on, 8N1
        for (const sim::Leg& leg : m_config.legs) {
            if (leg.from == i && leg.output == sim::Output::Tx && leg.input == sim::Input::Rx && leg.to != i)
                port->farEnd = static_cast<int>(leg.to);
        }
        port->gadget = std::string(kConfigfs) + "/bench-" + port->label;
        port->ffs = std::string(kFfsRoot) + "/" + port->label;
        port->udc = "dummy_udc." + std::to_string(i);
        port->dcb.BaudRate = 9600;
        port->dcb.fBinary = 1;
        port->dcb.ByteSize = 8;
        m_ports.push_back(std::move(port));
    }
    for (auto& port : m_ports) {
        // A port the bench will not open (a fault of its own) gets its gadget but is never bound:
        // to the host it is not there.
        if (!OpenBenchPort(*port)) port->unserved = true;
        if (!MakeGadget(*port)) return false;
    }
    // An ACM port must already run at its far end's settings when that end's bytes reach the
    // wire, so it takes them as the far end begins each write.
    m_bench.GetModel().SetCallObserver([this](sim::Model::Call call, std::wstring_view name) {
        if (call != sim::Model::Call::Write) return;
        for (auto& port : m_ports) {
            if (port->acm && port->farEnd >= 0 && m_config.ports[port->farEnd].name == name) TakeFarEndSettings(*port);
        }
    });
    return true;
}

bool Daemon::OpenBenchPort(Port& port) {
    const comm::PortHandle handle = comm::Current().Open(port.name);
    if (handle == comm::InvalidPortHandle) {
        Log("%s: bench port open failed (error %u)", port.label.c_str(), comm::Current().LastOsError());
        return false;
    }
    // Reads return at once with what is queued: the bulk-in side waits for data with WaitEvent.
    comm::CommTimeouts timeouts;
    timeouts.ReadIntervalTimeout = comm::MAXDWORD;
    comm::Current().SetTimeouts(handle, timeouts);
    comm::Current().SetEventMask(handle, comm::EV_RXCHAR);
    {
        std::lock_guard<std::mutex> guard(port.mutex);
        port.dtr = port.rts = false;
        port.dcb.fDtrControl = comm::DTR_CONTROL_DISABLE;
        port.dcb.fRtsControl = comm::RTS_CONTROL_DISABLE;
    }
    port.handle = handle;
    ApplyState(port, "open");
    Log("%s: bench port open", port.label.c_str());
    return true;
}

bool Daemon::ApplyState(Port& port, const char* why) {
    std::lock_guard<std::mutex> guard(port.mutex);
    const comm::PortHandle handle = port.handle;
    const bool ok = comm::Current().SetState(handle, port.dcb);
    Log("%s: SetState (%s) %u %u%c%s dtr %d rts %d ctsflow %d -> %s", port.label.c_str(), why, port.dcb.BaudRate,
        port.dcb.ByteSize, "NOEMS"[port.dcb.Parity % 5],
        port.dcb.StopBits == comm::ONESTOPBIT ? "1" : port.dcb.StopBits == comm::ONE5STOPBITS ? "1.5" : "2",
        port.dcb.fDtrControl, port.dcb.fRtsControl, port.dcb.fOutxCtsFlow, ok ? "ok" : "refused");
    return ok;
}

bool Daemon::MakeGadget(Port& port) {
    const std::string& g = port.gadget;
    const bool bridge = port.bridge != nullptr;
    if (bridge && (port.bridge->vendorId != BRIDGE_VENDOR_ID || port.bridge->productId != BRIDGE_PRODUCT_ID)) {
        Log("%s: the bench gives this bridge %04x:%04x; the gadget has the build's %04x:%04x", port.label.c_str(),
            port.bridge->vendorId, port.bridge->productId, BRIDGE_VENDOR_ID, BRIDGE_PRODUCT_ID);
    }
    char id[16];
    std::uint16_t vendor = bridge ? BRIDGE_VENDOR_ID : port.acm ? kAcmVendorId : ft232::kVendorId;
    std::uint16_t product = bridge ? BRIDGE_PRODUCT_ID : port.acm ? kAcmProductId : ft232::kProductId;
    std::uint16_t release = ft232::kBcdDevice;
    if (port.chip == Chip::Ch341) {
        vendor = ch341::kVendorId;
        product = ch341::kProductId;
        release = ch341::kBcdDevice;
    } else if (port.chip == Chip::Cp210x) {
        vendor = cp210x::kVendorId;
        product = cp210x::kProductId;
        release = cp210x::kBcdDevice;
    }
    const std::string cable = port.acm ? "ACM" : ChipName(port.chip);
    if (mkdir(g.c_str(), 0755) != 0 && errno != EEXIST) {
        Log("%s: mkdir %s: %s", port.label.c_str(), g.c_str(), Errno(errno).c_str());
        return false;
    }
    std::snprintf(id, sizeof id, "0x%04x", vendor);
    WriteFile(g + "/idVendor", id);
    std::snprintf(id, sizeof id, "0x%04x", product);
    WriteFile(g + "/idProduct", id);
    std::snprintf(id, sizeof id, "0x%04x", release);
    WriteFile(g + "/bcdDevice", id);
    WriteFile(g + "/bcdUSB", "0x0200");
    mkdir((g + "/strings/0x409").c_str(), 0755);
    if (bridge) {
        if (!port.bridge->manufacturer.empty()) WriteFile(g + "/strings/0x409/manufacturer", port.bridge->manufacturer);
        if (!port.bridge->product.empty()) WriteFile(g + "/strings/0x409/product", port.bridge->product);
        if (!port.bridge->serialNumber.empty()) WriteFile(g + "/strings/0x409/serialnumber", port.bridge->serialNumber);
    } else {
        WriteFile(g + "/strings/0x409/manufacturer", "Halvern virtual bench");
        WriteFile(g + "/strings/0x409/product", cable + " cable " + port.label);
        WriteFile(g + "/strings/0x409/serialnumber", "VB" + port.label);
    }
    mkdir((g + "/configs/c.1").c_str(), 0755);
    mkdir((g + "/configs/c.1/strings/0x409").c_str(), 0755);
    WriteFile(g + "/configs/c.1/strings/0x409/configuration", port.acm ? "ACM + vendor" : cable);
    WriteFile(g + "/configs/c.1/MaxPower", "100");
    if (port.acm) {
        const std::string acm = g + "/functions/acm." + port.label;
        if (mkdir(acm.c_str(), 0755) != 0 && errno != EEXIST) {
            Log("%s: mkdir %s: %s", port.label.c_str(), acm.c_str(), Errno(errno).c_str());
            return false;
        }
        const std::string acmLink = g + "/configs/c.1/acm." + port.label;
        if (symlink(acm.c_str(), acmLink.c_str()) != 0 && errno != EEXIST) {
            Log("%s: symlink %s: %s", port.label.c_str(), acmLink.c_str(), Errno(errno).c_str());
            return false;
        }
    }
    const std::string function = g + "/functions/ffs." + port.label;
    if (mkdir(function.c_str(), 0755) != 0 && errno != EEXIST) {
        Log("%s: mkdir %s: %s", port.label.c_str(), function.c_str(), Errno(errno).c_str());
        return false;
    }
    const std::string functionLink = g + "/configs/c.1/ffs." + port.label;
    if (symlink(function.c_str(), functionLink.c_str()) != 0 && errno != EEXIST) {
        Log("%s: symlink %s: %s", port.label.c_str(), functionLink.c_str(), Errno(errno).c_str());
        return false;
    }
    mkdir(port.ffs.c_str(), 0755);
    if (mount(port.label.c_str(), port.ffs.c_str(), "functionfs", 0, nullptr) != 0 && errno != EBUSY) {
        Log("%s: mount functionfs at %s: %s", port.label.c_str(), port.ffs.c_str(), Errno(errno).c_str());
        return false;
    }
    port.ep0 = open((port.ffs + "/ep0").c_str(), O_RDWR | O_CLOEXEC);
    if (port.ep0 < 0) {
        Log("%s: open ep0: %s", port.label.c_str(), Errno(errno).c_str());
        return false;
    }
    InterfaceShape shape;
    shape.bulkEndpoints = !port.acm;
    // The CH341's modem status comes on an interrupt endpoint, which ch341 requires.
    shape.interruptEndpoint = port.chip == Chip::Ch341;
    if (bridge) {
        shape.interfaceClass = port.bridge->interfaceClass;
        shape.interfaceSubClass =
            port.bridge->interfaceClass == BRIDGE_TYPE_QUERY_CLASS ? 0 : port.bridge->interfaceType;
        shape.interfaceProtocol = 0;
    }
    const std::vector<std::uint8_t> descriptors = FunctionDescriptors(shape);
    const std::vector<std::uint8_t> strings = FunctionStrings("bench port " + port.label);
    if (write(port.ep0, descriptors.data(), descriptors.size()) < 0 ||
        write(port.ep0, strings.data(), strings.size()) < 0) {
        Log("%s: FunctionFS descriptors refused: %s", port.label.c_str(), Errno(errno).c_str());
        return false;
    }
    if (!port.acm) {
        // ep1 is the bulk-IN endpoint, ep2 the bulk-OUT one, in the descriptors' order.
        port.epIn = open((port.ffs + "/ep1").c_str(), O_RDWR | O_CLOEXEC);
        port.epOut = open((port.ffs + "/ep2").c_str(), O_RDWR | O_CLOEXEC);
        if (shape.interruptEndpoint) port.epInt = open((port.ffs + "/ep3").c_str(), O_RDWR | O_CLOEXEC);
        if (port.epIn < 0 || port.epOut < 0 || (shape.interruptEndpoint && port.epInt < 0)) {
            Log("%s: open endpoints: %s", port.label.c_str(), Errno(errno).c_str());
            return false;
        }
    }
    Log("%s: gadget %s (%04x:%04x, %s, class %02x/%02x) ready on %s", port.label.c_str(), g.c_str(), vendor, product,
        port.acm ? "ACM + vendor interface" : cable.c_str(), shape.interfaceClass, shape.interfaceSubClass,
        port.ffs.c_str());
    Port* p = &port;
    port.ep0Thread = std::thread([this, p] { Ep0Loop(*p); });
    if (!port.acm) {
        port.inThread = std::thread([this, p] { InLoop(*p); });
        port.outThread = std::thread([this, p] { OutLoop(*p); });
        if (port.epInt >= 0) port.intThread = std::thread([this, p] { InterruptLoop(*p); });
    }
    return true;
}

std::string Daemon::FindTty(const Port& port) const {
    const std::string below = "/dummy_hcd." + std::to_string(port.index) + "/";
    const char* prefix = port.acm ? "ttyACM" : "ttyUSB";
    for (const auto& [name, path] : Ttys()) {
        if (name.rfind(prefix, 0) == 0 && path.find(below) != std::string::npos) return name;
    }
    return {};
}

// A bridge served as ACM keeps the bridge's IDs, which ftdi_sio is given (new_id) for the
// FT232-mode bridges: it then takes the vendor interface of this gadget too, as a tty with no
// endpoints. That interface is for the bridge's requests alone, so it is taken back from ftdi_sio.
void Daemon::KeepFtdiOff(const Port& port, int waitMs) {
    if (!port.acm || port.bridge == nullptr) return;
    const std::string driver = "/sys/bus/usb/drivers/ftdi_sio";
    const std::string below = "/dummy_hcd." + std::to_string(port.index) + "/";
    const double start = Now();
    do {
        DIR* dir = opendir(driver.c_str());
        if (dir == nullptr) return;
        std::vector<std::string> taken;
        while (const dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name.find(':') == std::string::npos) continue;
            char real[PATH_MAX];
            if (realpath((driver + "/" + name).c_str(), real) != nullptr && std::string(real).find(below) != std::string::npos)
                taken.push_back(name);
        }
        closedir(dir);
        for (const std::string& name : taken) {
            const int error = WriteFile(driver + "/unbind", name);
            Log("%s: ftdi_sio let go of %s -> %s", port.label.c_str(), name.c_str(), Errno(error).c_str());
        }
        if (!taken.empty()) return;
        usleep(20000);
    } while ((Now() - start) * 1000 < waitMs);
}

bool Daemon::Bind(Port& port) {
    const int error = WriteFile(port.gadget + "/UDC", port.udc);
    Log("%s: bind %s -> %s", port.label.c_str(), port.udc.c_str(), Errno(error).c_str());
    return error == 0;
}

void Daemon::Unbind(Port& port, const char* why) {
    if (ReadFile(port.gadget + "/UDC").empty()) {
        Log("%s: unbind (%s): not bound", port.label.c_str(), why);
        return;
    }
    const int error = WriteFile(port.gadget + "/UDC", "\n");
    Log("%s: unbind %s (%s) -> %s", port.label.c_str(), port.udc.c_str(), why, Errno(error).c_str());
}

bool Daemon::BindAll() {
    for (auto& port : m_ports) {
        if (port->unserved) {
            Log("%s: not bound, since the bench port cannot be opened", port->label.c_str());
            continue;
        }
        if (!Bind(*port)) return false;
        const double start = Now();
        while (port->tty.empty() && !g_stop && Now() - start < kTtyWaitMs / 1000.0) {
            port->tty = FindTty(*port);
            if (port->tty.empty()) usleep(20000);
        }
        if (port->tty.empty()) {
            Log("%s: no tty appeared below dummy_hcd.%zu within %d s", port->label.c_str(), port->index,
                kTtyWaitMs / 1000);
            return false;
        }
        Log("%s: %s after %.2f s", port->label.c_str(), port->tty.c_str(), Now() - start);
        KeepFtdiOff(*port, 500);
        if (port->acm) {
            const std::string number = ReadFile(port->gadget + "/functions/acm." + port->label + "/port_num");
            const std::string gs = "/dev/ttyGS" + number;
            for (int i = 0; i < 100 && access(gs.c_str(), F_OK) != 0; ++i) usleep(20000);
            port->gsPath = gs;
            port->gs = open(gs.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
            if (port->gs < 0) {
                Log("%s: open %s: %s", port->label.c_str(), gs.c_str(), Errno(errno).c_str());
                return false;
            }
            MakeRaw(port->gs);
            Log("%s: gadget side %s", port->label.c_str(), gs.c_str());
            Port* p = port.get();
            port->inThread = std::thread([this, p] { BenchToAcm(*p); });
            port->outThread = std::thread([this, p] { AcmToBench(*p); });
        }
    }
    return true;
}

bool Daemon::WriteReady(const std::string& path) {
    std::ostringstream text;
    for (const auto& port : m_ports)
        text << port->label << ' ' << (port->tty.empty() ? "-" : port->tty) << ' ' << port->gadget << '\n';
    const std::string temporary = path + ".tmp";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << text.str();
        if (!out.flush()) return false;
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) return false;
    Log("ready: %s", path.c_str());
    return true;
}

// ---- the bench's bus mirrored on the real one ----

std::set<std::wstring> Daemon::PresentPorts() const {
    std::vector<wchar_t> buffer(65536);
    std::uint32_t error = 0;
    const std::uint32_t n = platform::devices::Current().QueryDosDevice(
        buffer.data(), static_cast<std::uint32_t>(buffer.size()), &error);
    std::set<std::wstring> names;
    for (std::uint32_t at = 0; at < n && buffer[at] != 0;) {
        const std::wstring name(&buffer[at]);
        names.insert(name);
        at += static_cast<std::uint32_t>(name.size()) + 1;
    }
    return names;
}

void Daemon::Supervise() {
    const std::set<std::wstring> present = PresentPorts();
    for (auto& port : m_ports) {
        if (port->bridge == nullptr || port->unserved) continue;
        const bool here = present.count(port->name) != 0;
        if (!here && !port->away) {
            port->away = true;
            Log("%s: left the bench's bus", port->label.c_str());
            Unbind(*port, "the bench's bridge left its bus");
            const comm::PortHandle old = port->handle.exchange(comm::InvalidPortHandle);
            comm::Current().Close(old);
            port->tty.clear();
            port->ttyPending = false;
        } else if (here && port->away) {
            Log("%s: back on the bench's bus", port->label.c_str());
            if (!OpenBenchPort(*port)) continue;  // tried again at the next look
            port->away = false;
            if (Bind(*port)) {
                port->ttyPending = true;
                port->ttyWaitStart = Now();
            }
        }
        if (port->ttyPending) {
            port->tty = FindTty(*port);
            if (!port->tty.empty()) {
                Log("%s: %s after %.2f s", port->label.c_str(), port->tty.c_str(), Now() - port->ttyWaitStart);
                port->ttyPending = false;
                KeepFtdiOff(*port, 500);
            } else if (Now() - port->ttyWaitStart > kTtyWaitMs / 1000.0) {
                Log("%s: no tty after the bind", port->label.c_str());
                port->ttyPending = false;
            }
        }
    }
}

// ---- ep0 ----

const char* EventName(int type) {
    static const char* const names[] = {"BIND", "UNBIND", "ENABLE", "DISABLE", "SETUP", "SUSPEND", "RESUME"};
    return type >= 0 && type < 7 ? names[type] : "?";
}

void Daemon::Ep0Loop(Port& port) {
    while (!g_stop) {
        pollfd pfd{port.ep0, POLLIN, 0};
        const int ready = poll(&pfd, 1, 100);
        if (ready <= 0) continue;
        usb_functionfs_event events[4];
        const ssize_t n = read(port.ep0, events, sizeof events);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            Log("%s: read ep0: %s", port.label.c_str(), Errno(errno).c_str());
            usleep(100000);
            continue;
        }
        for (ssize_t i = 0; i < n / static_cast<ssize_t>(sizeof events[0]); ++i) {
            const usb_functionfs_event& event = events[i];
            if (event.type == FUNCTIONFS_SETUP) {
                Setup(port, event.u.setup);
                continue;
            }
            Log("%s: %s", port.label.c_str(), EventName(event.type));
            if (event.type == FUNCTIONFS_ENABLE) {
                const std::string speed = ReadFile("/sys/class/udc/" + port.udc + "/current_speed");
                port.maxPacket = speed == "high-speed" ? 512 : 64;
                port.enabled = true;
                if (port.acm && port.hostAway) AcmHostBack(port);
            } else if (event.type == FUNCTIONFS_DISABLE || event.type == FUNCTIONFS_UNBIND) {
                port.enabled = false;
                if (port.acm && port.gs >= 0 && !port.hostAway) AcmHostLeft(port);
            }
        }
    }
}

void Daemon::Setup(Port& port, const usb_ctrlrequest& request) {
    UsbSetup setup;
    setup.bmRequestType = request.bRequestType;
    setup.bRequest = request.bRequest;
    setup.wValue = le16toh(request.wValue);
    setup.wIndex = le16toh(request.wIndex);
    setup.wLength = le16toh(request.wLength);
    Log("%s: SETUP %02x %02x wValue %04x wIndex %04x wLength %u", port.label.c_str(), setup.bmRequestType,
        setup.bRequest, setup.wValue, setup.wIndex, setup.wLength);
    const std::uint8_t type = setup.bmRequestType & USB_TYPE_MASK;
    // The chip's own requests sit below 0x20 (and its EEPROM at 0x90); the bridge's are above.
    const bool chipRequest = type == USB_TYPE_VENDOR && (setup.bRequest < 0x20 || (setup.bRequest & 0xF0) == 0x90);
    bool answered = false;
    if (port.chip == Chip::Ch341 && type == USB_TYPE_VENDOR) {
        answered = Ch341Request(port, setup);
    } else if (port.chip == Chip::Cp210x && type == USB_TYPE_VENDOR) {
        answered = Cp210xRequest(port, setup);
    } else if (chipRequest && !port.acm) {
        answered = Ft232Request(port, setup);
    } else if (!chipRequest && port.bridge != nullptr) {
        if (g_unanswered.count(setup.bRequest) != 0) {
            // Not even a read of ep0 for a long while: FunctionFS stalls a pending IN request at
            // the next read, and its requests after this one wait too, as on a hung device. Only
            // the host's own time-out (5 s for the bridge's requests) and cancel end them.
            Log("%s:   left unanswered", port.label.c_str());
            for (int i = 0; i < kUnansweredMs / 50 && !g_stop; ++i) usleep(50000);
            return;
        }
        answered = BridgeRequest(port, setup);
    }
    if (!answered) {
        std::uint8_t none = 0;
        // A stall: the wrong-direction transfer on ep0.
        const ssize_t r = setup.DeviceToHost() ? read(port.ep0, &none, 0) : write(port.ep0, &none, 0);
        (void)r;
        Log("%s:   stalled %02x %02x", port.label.c_str(), setup.bmRequestType, setup.bRequest);
    }
}

// The reply to a request that the daemon takes: data for an IN request, the status stage for OUT.
bool Reply(Port& port, const UsbSetup& setup, const std::uint8_t* data, std::size_t size) {
    ssize_t r;
    if (setup.DeviceToHost()) {
        r = write(port.ep0, data, std::min<std::size_t>(size, setup.wLength));
    } else {
        std::uint8_t buffer[4096];
        r = read(port.ep0, buffer, std::min<std::size_t>(setup.wLength, sizeof buffer));
    }
    if (r < 0) Log("%s:   reply: %s", port.label.c_str(), Errno(errno).c_str());
    return true;
}

bool Daemon::Ft232Request(Port& port, const UsbSetup& setup) {
    const bool in = setup.DeviceToHost();
    const comm::PortHandle handle = port.handle;
    if (!in && setup.bRequest == ft232::kReset) {
        const auto reset = ft232::DecodeReset(setup.wValue);
        if (!reset) return false;
        // As the chip does: its queues are emptied before the request completes, so nothing
        // received before a host open reaches the host after it.
        if (reset->purgeRx) PurgeReceive(port);
        Log("%s:   reset: purge rx %d tx %d", port.label.c_str(), reset->purgeRx, reset->purgeTx);
        return Reply(port, setup, nullptr, 0);
    }
    if (!in && setup.bRequest == ft232::kModemControl) {
        const ft232::ModemControl control = ft232::DecodeModemControl(setup.wValue);
        SetLines(port, control.dtr, control.rts);
        return Reply(port, setup, nullptr, 0);
    }
    if (!in && setup.bRequest == ft232::kSetFlowControl) {
        const ft232::FlowControl flow = ft232::DecodeFlowControl(setup.wValue, setup.wIndex);
        {
            std::lock_guard<std::mutex> guard(port.mutex);
            port.dcb.fOutxCtsFlow = flow.rtsCts;
            port.dcb.fOutxDsrFlow = flow.dtrDsr;
            port.dcb.fOutX = port.dcb.fInX = flow.xonXoff;
            port.dcb.XonChar = flow.xon;
            port.dcb.XoffChar = flow.xoff;
        }
        ApplyState(port, "flow");
        return Reply(port, setup, nullptr, 0);
    }
    if (!in && setup.bRequest == ft232::kSetBaudRate) {
        const auto baud = ft232::DecodeBaudRate(setup.wValue, setup.wIndex);
        if (!baud) return false;
        {
            std::lock_guard<std::mutex> guard(port.mutex);
            port.dcb.BaudRate = *baud;
        }
        if (!ApplyState(port, "baud")) return false;
        return Reply(port, setup, nullptr, 0);
    }
    if (!in && setup.bRequest == ft232::kSetData) {
        const auto format = ft232::DecodeData(setup.wValue);
        if (!format) return false;
        {
            std::lock_guard<std::mutex> guard(port.mutex);
            port.dcb.ByteSize = format->dataBits;
            port.dcb.Parity = format->parity;
            port.dcb.StopBits = format->stopBits;
        }
        // The port layer has no break: the request is taken, the line is not held.
        if (format->breakOn) Log("%s:   break asked for: the port layer cannot send one", port.label.c_str());
        if (!ApplyState(port, "data")) return false;
        return Reply(port, setup, nullptr, 0);
    }
    if (!in && (setup.bRequest == ft232::kSetEventChar || setup.bRequest == ft232::kSetErrorChar)) {
        {
            std::lock_guard<std::mutex> guard(port.mutex);
            const char c = static_cast<char>(setup.wValue & 0xFF);
            if (setup.bRequest == ft232::kSetEventChar) {
                port.dcb.EvtChar = c;
            } else {
                port.dcb.ErrorChar = c;
                port.dcb.fErrorChar = (setup.wValue & 0x100) != 0;
            }
        }
        return Reply(port, setup, nullptr, 0);
    }
    if (!in && setup.bRequest == ft232::kSetLatencyTimer) {
        port.latencyMs = static_cast<std::uint8_t>(setup.wValue & 0xFF);
        return Reply(port, setup, nullptr, 0);
    }
    if (in && setup.bRequest == ft232::kGetLatencyTimer) {
        const std::uint8_t latency = port.latencyMs;
        return Reply(port, setup, &latency, 1);
    }
    if (in && setup.bRequest == ft232::kGetModemStatus) {
        std::uint32_t status = 0;
        if (!comm::Current().GetModemStatus(handle, &status)) return false;
        const std::uint8_t bytes[2] = {ft232::ModemStatusByte(status), ft232::LineStatusByte({}, !port.txBusy)};
        return Reply(port, setup, bytes, sizeof bytes);
    }
    return false;
}

void Daemon::SetLines(Port& port, std::optional<bool> dtr, std::optional<bool> rts) {
    std::lock_guard<std::mutex> guard(port.mutex);
    const comm::PortHandle handle = port.handle;
    if (dtr) {
        port.dtr = *dtr;
        port.dcb.fDtrControl = port.dtr ? comm::DTR_CONTROL_ENABLE : comm::DTR_CONTROL_DISABLE;
        const bool ok = comm::Current().EscapeFunction(handle, port.dtr ? comm::SETDTR : comm::CLRDTR);
        Log("%s:   DTR %s -> %s", port.label.c_str(), port.dtr ? "on" : "off", ok ? "ok" : "refused");
    }
    if (rts) {
        port.rts = *rts;
        port.dcb.fRtsControl = port.rts ? comm::RTS_CONTROL_ENABLE : comm::RTS_CONTROL_DISABLE;
        const bool ok = comm::Current().EscapeFunction(handle, port.rts ? comm::SETRTS : comm::CLRRTS);
        Log("%s:   RTS %s -> %s", port.label.c_str(), port.rts ? "on" : "off", ok ? "ok" : "refused");
    }
}

// The data stage of an OUT request (which also completes it).
std::vector<std::uint8_t> ReceiveData(Port& port, const UsbSetup& setup) {
    std::vector<std::uint8_t> data(setup.wLength);
    const ssize_t r = read(port.ep0, data.data(), data.size());
    if (r < 0) {
        Log("%s:   data stage: %s", port.label.c_str(), Errno(errno).c_str());
        return {};
    }
    data.resize(static_cast<std::size_t>(r));
    return data;
}

// ---- the CH341 ----

bool Daemon::Ch341Request(Port& port, const UsbSetup& setup) {
    const bool in = setup.DeviceToHost();
    if (in && setup.bRequest == ch341::kReadVersion) {
        const std::uint8_t version[2] = {ch341::kVersion, 0x00};
        return Reply(port, setup, version, sizeof version);
    }
    if (!in && setup.bRequest == ch341::kSerialInit) return Reply(port, setup, nullptr, 0);
    if (!in && setup.bRequest == ch341::kModemControl) {
        const ch341::ModemControl control = ch341::DecodeModemControl(setup.wValue);
        SetLines(port, control.dtr, control.rts);
        return Reply(port, setup, nullptr, 0);
    }
    const ch341::RegisterPair regs = ch341::Registers(setup.wValue);
    if (in && setup.bRequest == ch341::kReadRegister) {
        std::uint8_t values[2];
        {
            std::lock_guard<std::mutex> guard(port.mutex);
            values[0] = port.registers[regs.first];
            values[1] = port.registers[regs.second];
        }
        if (regs.first == ch341::kRegModemStatus) {
            std::uint32_t status = 0;
            if (!comm::Current().GetModemStatus(port.handle, &status)) return false;
            values[0] = ch341::ModemStatusRegister(status);
            values[1] = 0xEE;
        }
        return Reply(port, setup, values, sizeof values);
    }
    if (!in && setup.bRequest == ch341::kWriteRegister) {
        const auto first = static_cast<std::uint8_t>(setup.wIndex & 0xFF);
        const auto second = static_cast<std::uint8_t>(setup.wIndex >> 8);
        {
            std::lock_guard<std::mutex> guard(port.mutex);
            port.registers[regs.first] = first;
            port.registers[regs.second] = second;
        }
        if (regs == ch341::RegisterPair{ch341::kRegPrescaler, ch341::kRegDivisor}) {
            const auto rate = ch341::DecodeRate(first, second);
            if (!rate) return false;
            {
                std::lock_guard<std::mutex> guard(port.mutex);
                port.dcb.BaudRate = *rate;
            }
            if (!ApplyState(port, "rate")) return false;
        } else if (regs.first == ch341::kRegLcr) {
            const ch341::LineControl lcr = ch341::DecodeLcr(first);
            if (ch341::kVersion >= ch341::kFirstVersionWithLcr) {
                std::lock_guard<std::mutex> guard(port.mutex);
                port.dcb.ByteSize = lcr.dataBits;
                port.dcb.Parity = lcr.parity;
                port.dcb.StopBits = lcr.stopBits;
            }
            Log("%s:   line control %02x (%u data bits, parity %c, %s stop bits)%s", port.label.c_str(), first,
                lcr.dataBits, "NOEMS"[lcr.parity % 5], lcr.stopBits == comm::TWOSTOPBITS ? "2" : "1",
                ch341::kVersion >= ch341::kFirstVersionWithLcr ? "" : ": not this chip's register, the line stays");
            if (ch341::kVersion >= ch341::kFirstVersionWithLcr && !ApplyState(port, "line control")) return false;
        }
        return Reply(port, setup, nullptr, 0);
    }
    return false;
}

// The chip reports its modem inputs on the interrupt endpoint when they change; ch341 keeps
// what the last packet said and answers TIOCMGET from it.
void Daemon::InterruptLoop(Port& port) {
    std::optional<std::uint32_t> sent;
    while (!g_stop) {
        const comm::PortHandle handle = port.handle;
        std::uint32_t status = 0;
        if (handle == comm::InvalidPortHandle || !port.enabled || !comm::Current().GetModemStatus(handle, &status)) {
            sent.reset();  // a new host gets the lines afresh
            usleep(10000);  // until the port is back or the host has configured the gadget
            continue;
        }
        if (sent == status) {
            usleep(1000);  // the next interrupt poll, 1 ms on, as the endpoint's bInterval says
            continue;
        }
        const std::array<std::uint8_t, 4> packet = ch341::StatusPacket(status);
        const ssize_t n = write(port.epInt, packet.data(), packet.size());
        if (n == static_cast<ssize_t>(packet.size())) {
            sent = status;
            Log("%s:   status %02x on the interrupt endpoint", port.label.c_str(), packet[2]);
        } else if (n < 0 && errno != EINTR) {
            usleep(10000);  // the host went away: tried again once it is back
        }
    }
}

// ---- the CP2101 ----

bool Daemon::Cp210xRequest(Port& port, const UsbSetup& setup) {
    const bool in = setup.DeviceToHost();
    if (setup.bRequest == cp210x::kVendorSpecific) {
        if (!in || setup.wValue != cp210x::kGetPartNumber) return false;
        const std::uint8_t part = cp210x::kPartCp2101;
        return Reply(port, setup, &part, 1);
    }
    if ((setup.bmRequestType & USB_RECIP_MASK) != USB_RECIP_INTERFACE) return false;
    switch (setup.bRequest) {
        case cp210x::kIfcEnable: {
            if (in) return false;
            const bool on = setup.wValue != 0;
            // An enabled UART starts with empty queues.
            if (on) PurgeReceive(port);
            port.uartEnabled = on;
            if (!on) port.eventMode = false;
            Log("%s:   UART %s", port.label.c_str(), on ? "enabled" : "disabled");
            return Reply(port, setup, nullptr, 0);
        }
        case cp210x::kSetBaudDiv: {
            if (in || setup.wValue == 0) return false;
            {
                std::lock_guard<std::mutex> guard(port.mutex);
                port.dcb.BaudRate = (cp210x::kBaudDivClock + setup.wValue / 2) / setup.wValue;
            }
            if (!ApplyState(port, "baud divisor")) return false;
            return Reply(port, setup, nullptr, 0);
        }
        case cp210x::kGetBaudDiv: {
            std::uint32_t baud;
            {
                std::lock_guard<std::mutex> guard(port.mutex);
                baud = port.dcb.BaudRate;
            }
            const auto divisor = static_cast<std::uint16_t>((cp210x::kBaudDivClock + baud / 2) / baud);
            const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(divisor), static_cast<std::uint8_t>(divisor >> 8)};
            return Reply(port, setup, bytes, sizeof bytes);
        }
        case cp210x::kSetBaudRate: {
            const auto baud = cp210x::DecodeU32(ReceiveData(port, setup));
            if (!baud || *baud == 0) return true;  // the data stage is taken; the rate is not
            {
                std::lock_guard<std::mutex> guard(port.mutex);
                port.dcb.BaudRate = *baud;
            }
            ApplyState(port, "baud");
            return true;
        }
        case cp210x::kGetBaudRate: {
            std::uint32_t baud;
            {
                std::lock_guard<std::mutex> guard(port.mutex);
                baud = port.dcb.BaudRate;
            }
            const std::array<std::uint8_t, 4> bytes = cp210x::EncodeU32(baud);
            return Reply(port, setup, bytes.data(), bytes.size());
        }
        case cp210x::kSetLineCtl: {
            const auto control = cp210x::DecodeLineCtl(setup.wValue);
            // The old part takes 8 data bits, one stop bit and no mark or space parity only.
            if (in || !control || !cp210x::Cp2101Takes(*control)) {
                Log("%s:   line control %04x: not a framing this part has", port.label.c_str(), setup.wValue);
                return false;
            }
            {
                std::lock_guard<std::mutex> guard(port.mutex);
                port.lineCtl = setup.wValue;
                port.dcb.ByteSize = control->dataBits;
                port.dcb.Parity = control->parity;
                port.dcb.StopBits = control->stopBits;
            }
            if (!ApplyState(port, "line control")) return false;
            return Reply(port, setup, nullptr, 0);
        }
        case cp210x::kGetLineCtl: {
            std::uint16_t value;
            {
                std::lock_guard<std::mutex> guard(port.mutex);
                value = port.lineCtl;
            }
            const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8)};
            return Reply(port, setup, bytes, sizeof bytes);
        }
        case cp210x::kSetBreak:
            if (setup.wValue != 0) Log("%s:   break asked for: the port layer cannot send one", port.label.c_str());
            return Reply(port, setup, nullptr, 0);
        case cp210x::kSetMhs: {
            const cp210x::Handshake handshake = cp210x::DecodeMhs(setup.wValue);
            SetLines(port, handshake.dtr, handshake.rts);
            return Reply(port, setup, nullptr, 0);
        }
        case cp210x::kGetMdmSts: {
            std::uint32_t status = 0;
            if (!comm::Current().GetModemStatus(port.handle, &status)) return false;
            const std::uint8_t byte = cp210x::ModemStatusByte(port.dtr, port.rts, status);
            return Reply(port, setup, &byte, 1);
        }
        case cp210x::kSetXon:
        case cp210x::kSetXoff:
            return Reply(port, setup, nullptr, 0);
        case cp210x::kSetEventMask:
            port.eventMask = setup.wValue;
            return Reply(port, setup, nullptr, 0);
        case cp210x::kGetEventMask: {
            const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(port.eventMask),
                                           static_cast<std::uint8_t>(port.eventMask >> 8)};
            return Reply(port, setup, bytes, sizeof bytes);
        }
        case cp210x::kSetChars: {
            const std::vector<std::uint8_t> data = ReceiveData(port, setup);
            if (data.size() >= port.chars.size()) {
                std::lock_guard<std::mutex> guard(port.mutex);
                std::copy_n(data.begin(), port.chars.size(), port.chars.begin());
                // bEofChar, bErrorChar, bBreakChar, bEventChar, bXonChar, bXoffChar
                port.dcb.XonChar = static_cast<char>(data[4]);
                port.dcb.XoffChar = static_cast<char>(data[5]);
            }
            return true;
        }
        case cp210x::kGetChars:
            return Reply(port, setup, port.chars.data(), port.chars.size());
        case cp210x::kGetCommStatus: {
            const std::array<std::uint8_t, 19> status = cp210x::CommStatus(0, port.txBusy ? 1 : 0);
            return Reply(port, setup, status.data(), status.size());
        }
        case cp210x::kPurge:
            PurgeReceive(port);
            return Reply(port, setup, nullptr, 0);
        case cp210x::kSetFlow: {
            const std::vector<std::uint8_t> data = ReceiveData(port, setup);
            const auto flow = cp210x::DecodeFlow(data);
            if (!flow || data.size() < port.flowBlock.size()) return true;  // taken, not applied
            std::optional<bool> dtr, rts;
            {
                std::lock_guard<std::mutex> guard(port.mutex);
                std::copy_n(data.begin(), port.flowBlock.size(), port.flowBlock.begin());
                port.dcb.fOutxCtsFlow = flow->ctsFlow;
                port.dcb.fOutxDsrFlow = flow->dsrFlow;
                port.dcb.fDsrSensitivity = flow->dsrSensitivity;
                port.dcb.fOutX = flow->outX;
                port.dcb.fInX = flow->inX;
                if (flow->dtrControl == comm::DTR_CONTROL_HANDSHAKE) port.dcb.fDtrControl = flow->dtrControl;
                else dtr = flow->dtrControl == comm::DTR_CONTROL_ENABLE;
                if (flow->rtsControl == comm::RTS_CONTROL_HANDSHAKE) port.dcb.fRtsControl = flow->rtsControl;
                else rts = flow->rtsControl == comm::RTS_CONTROL_ENABLE;
            }
            ApplyState(port, "flow");
            SetLines(port, dtr, rts);
            return true;
        }
        case cp210x::kGetFlow:
            return Reply(port, setup, port.flowBlock.data(), port.flowBlock.size());
        case cp210x::kEmbedEvents:
            port.eventMode = setup.wValue != 0;
            Log("%s:   event insertion %s (escape %02x)", port.label.c_str(), port.eventMode ? "on" : "off",
                setup.wValue & 0xFF);
            return Reply(port, setup, nullptr, 0);
        default:
            return false;
    }
}

bool Daemon::BridgeRequest(Port& port, const UsbSetup& setup) {
    // The bench bridge's interface, found afresh each time: its path dies when it leaves the bus.
    usb::Usb& layer = usb::Current();
    const std::string wanted = sim::BridgeInterfaceInstanceId(*port.bridge);
    usb::InterfaceList* list = layer.GetPresentInterfaces(BridgeInterfaceClassGuid);
    std::string path;
    for (std::uint32_t i = 0; list != nullptr && layer.EnumInterface(list, i) != usb::ERROR_NO_MORE_ITEMS; ++i) {
        char text[512];
        if (layer.GetInterfaceInstanceId(list, i, text, sizeof text, nullptr) != usb::ERROR_SUCCESS) continue;
        if (wanted != text) continue;
        if (layer.GetInterfacePath(list, i, text, sizeof text, nullptr) == usb::ERROR_SUCCESS) path = text;
        break;
    }
    layer.DestroyInterfaceList(list);
    if (path.empty()) {
        Log("%s:   the bench's bridge is not on its bus", port.label.c_str());
        return false;
    }
    const usb::DeviceFile file = layer.OpenDeviceFile(path);
    if (file == usb::InvalidDeviceFile) {
        Log("%s:   open %s failed (error %u)", port.label.c_str(), path.c_str(), layer.LastOsError());
        return false;
    }
    std::vector<std::uint8_t> block(DriverTransferHeader::Size + setup.wLength);
    DriverTransferHeader::For(setup, 5).Encode(block.data());
    if (!setup.DeviceToHost() && setup.wLength > 0) {
        // The data stage comes before the bench can say no; it is acknowledged either way.
        const ssize_t r = read(port.ep0, block.data() + DriverTransferHeader::Size, setup.wLength);
        if (r < 0) Log("%s:   data stage: %s", port.label.c_str(), Errno(errno).c_str());
    }
    const usb::IoResult result = layer.IoControl(file, BRIDGE_IOCTL_CONTROL_TRANSFER, block.data(),
                                                 static_cast<std::uint32_t>(block.size()), block.data(),
                                                 static_cast<std::uint32_t>(block.size()), milliseconds(5000));
    layer.CloseDeviceFile(file);
    const DriverTransferHeader reply = DriverTransferHeader::Decode(block.data());
    const bool ok = result.status == usb::Status::Ok && reply.usbStatus == 0;
    Log("%s:   bench bridge: status %d, driver %08x usb %08x, %u data bytes", port.label.c_str(),
        static_cast<int>(result.status), reply.driverStatus, reply.usbStatus, reply.dataLength);
    if (!ok) return false;
    if (!setup.DeviceToHost() && setup.wLength > 0) return true;
    const std::size_t length = std::min<std::size_t>(reply.dataLength, setup.wLength);
    return Reply(port, setup, block.data() + DriverTransferHeader::Size, length);
}

// ---- the FT232's bulk endpoints ----

void Daemon::PurgeReceive(Port& port) {
    const unsigned asked = ++port.purgeAsked;
    // The bulk-in side empties the port's queue and drops the packet it holds; a blocked write to
    // the host is interrupted by the signal. Asked again until done, since a signal can land just
    // before the write that it is meant to cut short.
    std::unique_lock<std::mutex> lock(port.purgeMutex);
    for (int i = 0; i < 100 && port.purgeDone < asked && !g_stop; ++i) {
        if (port.inThread.joinable()) pthread_kill(port.inThread.native_handle(), SIGUSR1);
        port.purgeCv.wait_for(lock, milliseconds(5));
    }
    if (port.purgeDone < asked) Log("%s:   purge not confirmed by the bulk-in side", port.label.c_str());
}

void Daemon::InLoop(Port& port) {
    std::vector<std::uint8_t> packet(512);
    comm::ErrorCounters before{};
    bool haveCounters = false;
    bool shutdownLogged = false;
    while (!g_stop) {
        const unsigned asked = port.purgeAsked;
        const comm::PortHandle handle = port.handle;
        if (asked != port.purgeDone) {
            std::uint8_t drain[4096];
            std::uint32_t dropped = 0;
            for (;;) {
                const comm::IoResult r = comm::Current().Read(handle, drain, sizeof drain, milliseconds(100));
                if (r.status != comm::Status::Ok || r.bytes == 0) break;
                dropped += r.bytes;
            }
            Log("%s:   purged %u queued bytes", port.label.c_str(), dropped);
            {
                std::lock_guard<std::mutex> guard(port.purgeMutex);
                port.purgeDone = asked;
            }
            port.purgeCv.notify_all();
            continue;
        }
        if (handle == comm::InvalidPortHandle || !port.enabled) {
            usleep(10000);
            continue;
        }
        const unsigned latency = std::clamp<unsigned>(port.latencyMs, 1, 40);
        std::uint32_t events = 0;
        comm::Current().WaitEvent(handle, &events, milliseconds(latency));
        // The FT232 heads every packet with its two status bytes; the other chips send the data
        // alone, and only when there is some.
        const bool ft232 = port.chip == Chip::Ft232;
        const std::uint32_t header = ft232 ? 2 : 0;
        std::uint32_t room = std::min<std::uint32_t>(port.maxPacket, 512) - header;
        if (port.eventMode) room /= 2;  // an escaped byte takes two
        const comm::IoResult r = comm::Current().Read(handle, packet.data() + header, room, milliseconds(100));
        std::uint32_t got = r.status == comm::Status::Ok ? r.bytes : 0;
        if (!ft232) {
            if (got == 0) continue;
            if (port.chip == Chip::Cp210x && !port.uartEnabled) {
                Log("%s:   %u bytes received while the UART is off: dropped", port.label.c_str(), got);
                continue;
            }
            if (port.eventMode) {
                const std::vector<std::uint8_t> escaped = cp210x::EscapeReceived(packet.data(), got);
                std::copy(escaped.begin(), escaped.end(), packet.begin());
                got = static_cast<std::uint32_t>(escaped.size());
            }
            for (;;) {
                if (port.purgeAsked != asked || g_stop) break;  // received before the purge: dropped
                const ssize_t n = write(port.epIn, packet.data(), got);
                if (n >= 0) {
                    Log("%s:   bulk-in %u bytes", port.label.c_str(), got);
                    shutdownLogged = false;
                    break;
                }
                if (errno == EINTR) continue;
                if (!shutdownLogged) Log("%s:   bulk-in: %s", port.label.c_str(), Errno(errno).c_str());
                shutdownLogged = true;
                if (errno == ESHUTDOWN || errno == ENODEV) port.enabled = false;
                else usleep(50000);
                break;
            }
            continue;
        }
        ft232::LineErrors errors;
        comm::ErrorCounters now{};
        if (comm::Current().GetErrorCounters(handle, &now)) {
            if (haveCounters) {
                errors.overrun = now.overrun != before.overrun || now.bufferOverrun != before.bufferOverrun;
                errors.parity = now.parity != before.parity;
                errors.framing = now.frame != before.frame;
                errors.brk = now.brk != before.brk;
            }
            before = now;
            haveCounters = true;
        }
        std::uint32_t modem = 0;
        comm::Current().GetModemStatus(handle, &modem);
        packet[0] = ft232::ModemStatusByte(modem);
        packet[1] = ft232::LineStatusByte(errors, !port.txBusy);
        for (;;) {
            if (port.purgeAsked != asked || g_stop) break;  // received before the purge: dropped
            const ssize_t n = write(port.epIn, packet.data(), got + 2);
            if (n >= 0) {
                if (got > 0) Log("%s:   bulk-in %u bytes, status %02x %02x", port.label.c_str(), got, packet[0], packet[1]);
                shutdownLogged = false;
                break;
            }
            if (errno == EINTR) continue;
            if (errno == ESHUTDOWN || errno == ENODEV) {
                // The host went away mid-transfer (an unbind); the packet goes with it.
                if (!shutdownLogged) Log("%s:   bulk-in: %s", port.label.c_str(), Errno(errno).c_str());
                shutdownLogged = true;
                port.enabled = false;
                break;
            }
            Log("%s:   bulk-in: %s", port.label.c_str(), Errno(errno).c_str());
            usleep(50000);
            break;
        }
    }
}

void Daemon::OutLoop(Port& port) {
    std::vector<std::uint8_t> buffer(4096);
    bool shutdownLogged = false;
    while (!g_stop) {
        const ssize_t n = read(port.epOut, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == ESHUTDOWN || errno == ENODEV) {
                if (!shutdownLogged) Log("%s:   bulk-out: %s", port.label.c_str(), Errno(errno).c_str());
                shutdownLogged = true;
                if (errno == ENODEV) usleep(50000);
                continue;
            }
            Log("%s:   bulk-out: %s", port.label.c_str(), Errno(errno).c_str());
            usleep(50000);
            continue;
        }
        shutdownLogged = false;
        Log("%s:   bulk-out %zd bytes", port.label.c_str(), n);
        port.txBusy = true;
        WriteToBench(port, buffer.data(), static_cast<std::uint32_t>(n));
        port.txBusy = false;
    }
}

// Bytes from the host onto the bench port's line, as the chip sends them: all of them, or the
// rest dropped when the port fails (pulled out, say).
void Daemon::WriteToBench(Port& port, const std::uint8_t* data, std::uint32_t count) {
    std::uint32_t sent = 0;
    while (sent < count && !g_stop) {
        const comm::IoResult r = comm::Current().Write(port.handle, data + sent, count - sent, milliseconds(60000));
        if (r.status != comm::Status::Ok || r.bytes == 0) {
            Log("%s:   bench write of %u bytes ended with status %d (error %u): dropped", port.label.c_str(),
                count - sent, static_cast<int>(r.status), comm::Current().LastOsError());
            return;
        }
        sent += r.bytes;
    }
}

// ---- ACM mode ----

// The gadget side never learns the host's line coding (u_serial has no set_termios), so the
// port takes the rate and framing of the port at the far end of its cable, as set last.
void Daemon::TakeFarEndSettings(Port& port) {
    if (port.farEnd < 0) return;
    const std::vector<sim::AppliedState> log = m_bench.StateLog(m_config.ports[port.farEnd].name);
    auto last = std::find_if(log.rbegin(), log.rend(), [](const sim::AppliedState& s) { return s.accepted; });
    if (last == log.rend()) return;
    bool changed = false;
    {
        std::lock_guard<std::mutex> guard(port.mutex);
        const comm::Dcb& far = last->dcb;
        if (far.BaudRate != port.dcb.BaudRate || far.ByteSize != port.dcb.ByteSize || far.Parity != port.dcb.Parity ||
            far.StopBits != port.dcb.StopBits) {
            port.dcb.BaudRate = far.BaudRate;
            port.dcb.ByteSize = far.ByteSize;
            port.dcb.Parity = far.Parity;
            port.dcb.StopBits = far.StopBits;
            changed = true;
        }
    }
    if (changed) ApplyState(port, "far end's settings");
}

// The gadget's FunctionFS interface tells when the host leaves (DISABLE, at the same unbind that
// hangs the gadget side's tty up) and when the next host has configured the gadget (ENABLE), so
// the ACM side follows the host from there rather than from its tty's next read, which waits
// behind a write to the bench. When the host leaves, the tty is let go of at once: its last close
// while no host is there empties u_serial's buffer of what that host had not yet taken (a new
// open beside the old one would keep it for the next host). Until the next host the descriptor is
// /dev/null. dup3 swaps the file under the same descriptor, which both directions use.
void Daemon::AcmHostLeft(Port& port) {
    port.hostAway = true;
    const int nothing = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (nothing >= 0) {
        dup3(nothing, port.gs, O_CLOEXEC);
        close(nothing);
    }
    Log("%s:   the host has left: ttyGS let go of until the next one", port.label.c_str());
}

void Daemon::AcmHostBack(Port& port) {
    const int fresh = open(port.gsPath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fresh < 0) {
        Log("%s:   open %s: %s", port.label.c_str(), port.gsPath.c_str(), Errno(errno).c_str());
        return;  // tried again at the host's next configuration
    }
    MakeRaw(fresh);
    dup3(fresh, port.gs, O_CLOEXEC);
    close(fresh);
    ++port.hostGeneration;
    port.hostAway = false;
    Log("%s:   ttyGS opened again for the new host", port.label.c_str());
}

void Daemon::AcmToBench(Port& port) {
    std::uint8_t buffer[4096];
    while (!g_stop) {
        pollfd pfd{port.gs, POLLIN, 0};
        if (poll(&pfd, 1, 50) <= 0) continue;
        const ssize_t n = read(port.gs, buffer, sizeof buffer);
        if (n == 0 || (n < 0 && errno == EIO)) {
            // The hung-up tty (or /dev/null) until the FunctionFS events have been taken.
            usleep(10000);
            continue;
        }
        if (n < 0) {
            if (errno != EAGAIN && errno != EINTR) {
                Log("%s:   read ttyGS: %s", port.label.c_str(), Errno(errno).c_str());
                usleep(50000);
            }
            continue;
        }
        Log("%s:   from the host %zd bytes", port.label.c_str(), n);
        TakeFarEndSettings(port);
        // A packet at a time, as the chip's FIFO takes them: what the host sent and the line has
        // not yet carried when the host leaves is lost with the device.
        const unsigned generation = port.hostGeneration;
        for (ssize_t done = 0; done < n && !g_stop;) {
            if (port.hostAway || port.hostGeneration != generation) {
                Log("%s:   the host has left: dropped %zd bytes it sent", port.label.c_str(), n - done);
                break;
            }
            const ssize_t chunk = std::min<ssize_t>(n - done, 64);
            WriteToBench(port, buffer + done, static_cast<std::uint32_t>(chunk));
            done += chunk;
        }
    }
}

void Daemon::BenchToAcm(Port& port) {
    std::uint8_t buffer[4096];
    while (!g_stop) {
        const comm::PortHandle handle = port.handle;
        if (handle == comm::InvalidPortHandle) {
            usleep(20000);
            continue;
        }
        TakeFarEndSettings(port);
        const unsigned generation = port.hostGeneration;
        std::uint32_t events = 0;
        comm::Current().WaitEvent(handle, &events, milliseconds(20));
        const comm::IoResult r = comm::Current().Read(handle, buffer, sizeof buffer, milliseconds(100));
        if (r.status != comm::Status::Ok || r.bytes == 0) continue;
        if (port.hostAway || port.hostGeneration != generation) {
            Log("%s:   no host: dropped %u bytes", port.label.c_str(), r.bytes);
            continue;
        }
        Log("%s:   to the host %u bytes", port.label.c_str(), r.bytes);
        std::uint32_t done = 0;
        while (done < r.bytes && !g_stop) {
            const ssize_t n = write(port.gs, buffer + done, r.bytes - done);
            if (n > 0) {
                done += static_cast<std::uint32_t>(n);
            } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                Log("%s:   write ttyGS: %s", port.label.c_str(), Errno(errno).c_str());
                break;
            } else {
                pollfd pfd{port.gs, POLLOUT, 0};
                poll(&pfd, 1, 50);
            }
        }
    }
}

// ---- the end ----

void Daemon::Shutdown() {
    g_stop = true;
    platform::wait::CancelWorkerWaits();
    for (auto& port : m_ports) Unbind(*port, "stopping");
    for (auto& port : m_ports) {
        for (std::thread* t : {&port->ep0Thread, &port->inThread, &port->outThread, &port->intThread}) {
            if (!t->joinable()) continue;
            // Endpoint I/O blocks in the kernel until it is interrupted.
            const pthread_t native = t->native_handle();
            std::atomic<bool> joined{false};
            std::thread kicker([&] {
                while (!joined) {
                    pthread_kill(native, SIGUSR1);
                    usleep(10000);
                }
            });
            t->join();
            joined = true;
            kicker.join();
        }
        for (int* fd : {&port->epIn, &port->epOut, &port->epInt, &port->ep0, &port->gs}) {
            if (*fd >= 0) close(*fd);
            *fd = -1;
        }
        comm::Current().Close(port->handle.exchange(comm::InvalidPortHandle));
        const std::string& g = port->gadget;
        if (umount(port->ffs.c_str()) != 0) Log("%s: umount %s: %s", port->label.c_str(), port->ffs.c_str(), Errno(errno).c_str());
        rmdir(port->ffs.c_str());
        unlink((g + "/configs/c.1/ffs." + port->label).c_str());
        unlink((g + "/configs/c.1/acm." + port->label).c_str());
        rmdir((g + "/configs/c.1/strings/0x409").c_str());
        rmdir((g + "/configs/c.1").c_str());
        rmdir((g + "/functions/ffs." + port->label).c_str());
        rmdir((g + "/functions/acm." + port->label).c_str());
        rmdir((g + "/strings/0x409").c_str());
        if (rmdir(g.c_str()) != 0) Log("%s: rmdir %s: %s", port->label.c_str(), g.c_str(), Errno(errno).c_str());
        else Log("%s: removed %s", port->label.c_str(), g.c_str());
    }
}

int Usage() {
    std::fprintf(stderr,
                 "usage: quintara-usb-bench [--bench FILE] [--acm PORT]... [--ch341 PORT]... [--cp210x PORT]...\n"
                 "                          [--unanswered REQUEST]... [--ready FILE]\n");
    return 2;
}

int Main(int argc, char** argv) {
    std::string benchFile, readyFile;
    std::vector<std::wstring> acmPorts, ch341Ports, cp210xPorts;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if ((arg == "--bench" || arg == "--acm" || arg == "--ch341" || arg == "--cp210x" || arg == "--ready" ||
             arg == "--unanswered") &&
            i + 1 < argc) {
            const std::string value = argv[++i];
            if (arg == "--bench") benchFile = value;
            else if (arg == "--ready") readyFile = value;
            else if (arg == "--acm") acmPorts.emplace_back(value.begin(), value.end());
            else if (arg == "--ch341") ch341Ports.emplace_back(value.begin(), value.end());
            else if (arg == "--cp210x") cp210xPorts.emplace_back(value.begin(), value.end());
            else {
                char* end = nullptr;
                const unsigned long request = std::strtoul(value.c_str(), &end, 16);
                if (value.empty() || *end != '\0' || request > 0xFF) return Usage();
                g_unanswered.insert(static_cast<std::uint8_t>(request));
            }
        } else {
            return Usage();
        }
    }

    std::string error;
    std::unique_ptr<sim::Bench> bench;
    std::optional<sim::BenchConfig> config;
    if (benchFile.empty()) {
        bench = sim::Bench::Default();
        config = sim::ParseBenchConfig(sim::DefaultBenchJson(), "default", &error);
    } else {
        bench = sim::Bench::LoadFile(benchFile, &error);
        if (bench != nullptr) {
            // The same file again, for what the daemon needs of it (bridges, cables).
            std::ifstream in(benchFile, std::ios::binary);
            std::stringstream text;
            text << in.rdbuf();
            config = sim::ParseBenchConfig(text.str(), benchFile, &error);
        }
    }
    if (bench == nullptr || !config) {
        std::fprintf(stderr, "quintara-usb-bench: %s\n", error.c_str());
        return 2;
    }
    const std::pair<const char*, const std::vector<std::wstring>*> perPort[] = {
        {"--acm", &acmPorts}, {"--ch341", &ch341Ports}, {"--cp210x", &cp210xPorts}};
    std::set<std::wstring> given;
    for (const auto& [option, names] : perPort) {
        for (const std::wstring& name : *names) {
            if (sim::FindPort(*config, name) < 0) {
                std::fprintf(stderr, "quintara-usb-bench: %s %s: no such port on the bench\n", option,
                             Narrow(name).c_str());
                return 2;
            }
            if (!given.insert(name).second) {
                std::fprintf(stderr, "quintara-usb-bench: %s %s: the port is given another kind already\n", option,
                             Narrow(name).c_str());
                return 2;
            }
        }
    }

    // SIGTERM and SIGINT are taken by the main thread alone; SIGUSR1 only interrupts blocking I/O.
    struct sigaction wake {};
    wake.sa_handler = OnWakeSignal;
    sigaction(SIGUSR1, &wake, nullptr);
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    sim::Installation installation(*bench);
    Log("bench '%s' with %zu ports", bench->Name().c_str(), config->ports.size());
    Daemon daemon(*bench, *config);
    bool ok = daemon.Setup(acmPorts, ch341Ports, cp210xPorts) && daemon.BindAll();
    if (ok && !readyFile.empty() && !daemon.WriteReady(readyFile)) {
        Log("cannot write %s", readyFile.c_str());
        ok = false;
    }
    int signal = 0;
    while (ok) {
        timespec tick{0, 50 * 1000 * 1000};
        signal = sigtimedwait(&stopSignals, nullptr, &tick);
        if (signal > 0) break;
        daemon.Supervise();
    }
    if (signal > 0) Log("signal %d: stopping", signal);
    daemon.Shutdown();
    Log("stopped");
    return ok ? 0 : 1;
}

}  // namespace
}  // namespace usbbench

int main(int argc, char** argv) { return usbbench::Main(argc, argv); }

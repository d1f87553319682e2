/*
 * Answers modem-line ioctls for emulated ttys from a table of wires, so that raising an output on
 * one port shows up as an input on another. Connecting, breaking or rewiring legs only edits that
 * table; no input state is stored. HandleIoctl receives each request and passes the four
 * modem-line ones to HandleLines, which updates the port's outputs or, for a status read, has
 * InputLinesLocked work out the inputs from the current legs and faults. A change to the wiring
 * therefore shows at the next TIOCMGET. One mutex covers the state shared between the test's
 * threads and the handler.
 */
#include "emulatedlines.h"

#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>

namespace linestest {
namespace {

// The bits a program may set; input bits in a request are masked off with this.
constexpr int kOutputBits = TIOCM_RTS | TIOCM_DTR;

int InputBit(Input input) {
    switch (input) {
        case Input::Cts: return TIOCM_CTS;
        case Input::Dsr: return TIOCM_DSR;
        case Input::Ri: return TIOCM_RI;
        case Input::Dcd: return TIOCM_CD;
    }
    return 0;
}

}  // namespace

std::vector<Leg> NullModemCable(std::size_t a, std::size_t b) {
    return {{a, Output::Rts, b, Input::Cts}, {a, Output::Dtr, b, Input::Dsr},
            {b, Output::Rts, a, Input::Cts}, {b, Output::Dtr, a, Input::Dsr}};
}

std::vector<Leg> LoopbackPlug(std::size_t port) {
    return {{port, Output::Rts, port, Input::Cts}, {port, Output::Rts, port, Input::Ri},
            {port, Output::Dtr, port, Input::Dsr}, {port, Output::Dtr, port, Input::Dcd}};
}

std::vector<Leg> YCable(std::size_t yPort, std::size_t dut) {
    return {{yPort, Output::Rts, dut, Input::Ri}, {yPort, Output::Dtr, dut, Input::Dcd}};
}

LineBench::LineBench(UMockdevTestbed* testbed) : m_testbed(testbed) {}

LineBench::~LineBench() {
    for (const auto& port : m_ports) {
        umockdev_testbed_detach_ioctl(m_testbed, port->devicePath.c_str(), nullptr);
        g_object_unref(port->handler);
    }
}

std::optional<std::size_t> LineBench::AddPort(const std::string& devicePath, std::string* error) {
    auto port = std::make_unique<Port>();
    port->bench = this;
    port->devicePath = devicePath;
    port->handler = umockdev_ioctl_base_new();
    g_signal_connect(port->handler, "handle-ioctl", G_CALLBACK(&LineBench::HandleIoctl), port.get());
    // Kept because the move below empties `port`. The Port itself stays at the same address while
    // the vector grows, which the handler's data pointer relies on.
    Port* added = port.get();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The index is the position in m_ports, and legs refer to ports by it, so entries must not
        // be removed or reordered.
        port->index = m_ports.size();
        m_ports.push_back(std::move(port));
    }
    GError* failure = nullptr;
    // Called with m_mutex released, since the handler takes that mutex on another thread.
    if (!umockdev_testbed_attach_ioctl(m_testbed, added->devicePath.c_str(), added->handler, &failure)) {
        *error = failure != nullptr ? failure->message : "attach_ioctl failed";
        g_clear_error(&failure);
        return std::nullopt;
    }
    return added->index;
}

std::string LineBench::DevicePath(std::size_t port) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_ports.at(port)->devicePath;
}

void LineBench::Connect(const std::vector<Leg>& legs) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_legs.insert(m_legs.end(), legs.begin(), legs.end());
}

// Matches on every port, not just one, and a leg connected twice counts as two.
std::size_t LineBench::Break(Output output, Input input) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::erase_if(m_legs,
                         [&](const Leg& leg) { return leg.output == output && leg.input == input; });
}

std::size_t LineBench::Rewire(Input input, Output output) {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::size_t moved = 0;
    for (Leg& leg : m_legs) {
        // Legs already fed by `output` are not counted. With a Y cable and a loopback plug
        // connected, moving Ri to Dtr changes two legs and returns 2.
        if (leg.input == input && leg.output != output) {
            leg.output = output;
            ++moved;
        }
    }
    return moved;
}

void LineBench::Stick(std::size_t port, Input input, bool on) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Storing false also counts as a fault: it holds the input off even when a wired output is on.
    m_ports.at(port)->stuck[static_cast<int>(input)] = on;
}

void LineBench::FailStatusReads(std::size_t port, int error) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_ports.at(port)->statusReadError = error;
}

LineBench::Outputs LineBench::OutputsOf(std::size_t port) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_ports.at(port)->outputs;
}

std::size_t LineBench::RequestCount(std::size_t port) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_ports.at(port)->requests;
}

// The caller must hold m_mutex; it is not recursive, so locking it again here would deadlock.
int LineBench::InputLinesLocked(const Port& port) const {
    int lines = 0;
    for (const Input input : {Input::Cts, Input::Dsr, Input::Ri, Input::Dcd}) {
        bool on = false;
        if (const auto& stuck = port.stuck[static_cast<int>(input)]) {
            on = *stuck;
        } else {
            for (const Leg& leg : m_legs) {
                if (leg.to != port.index || leg.input != input) continue;
                const Outputs& driver = m_ports[leg.from]->outputs;
                // Legs into one input combine as a logical OR, and an input with no legs reads
                // off.
                if (leg.output == Output::Rts ? driver.rts : driver.dtr) on = true;
            }
        }
        if (on) lines |= InputBit(input);
    }
    return lines;
}

// Carries out one modem-line request on *value; the errno it fails with, 0 on success.
int LineBench::HandleLines(Port& port, unsigned long request, int* value) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Outputs& out = port.outputs;
    int lines = (out.rts ? TIOCM_RTS : 0) | (out.dtr ? TIOCM_DTR : 0);
    switch (request) {
        case TIOCMGET:
            // A failing read leaves *value untouched, while set and clear requests on the port
            // still work.
            if (port.statusReadError != 0) return port.statusReadError;
            *value = lines | InputLinesLocked(port);
            return 0;
        // Replaces both outputs: with RTS on, a value of DTR and CTS leaves DTR on, RTS off and
        // CTS ignored. TIOCMBIS with DTR would have kept RTS on.
        case TIOCMSET: lines = *value & kOutputBits; break;
        case TIOCMBIS: lines |= *value & kOutputBits; break;
        case TIOCMBIC: lines &= ~(*value & kOutputBits); break;
    }
    out.rts = (lines & TIOCM_RTS) != 0;
    out.dtr = (lines & TIOCM_DTR) != 0;
    // Latched, so a test can still see that a line was raised after closing the port has dropped
    // it.
    out.rtsEverOn = out.rtsEverOn || out.rts;
    out.dtrEverOn = out.dtrEverOn || out.dtr;
    return 0;
}

gboolean LineBench::HandleIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data) {
    Port& port = *static_cast<Port*>(data);
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    {
        // Held only for the count, because HandleLines locks the same mutex.
        std::lock_guard<std::mutex> lock(port.bench->m_mutex);
        ++port.requests;
    }
    GError* failure = nullptr;
    if (request == TIOCMGET || request == TIOCMSET || request == TIOCMBIS || request == TIOCMBIC) {
        UMockdevIoctlData* arg = umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(client), 0,
                                                             sizeof(int), &failure);
        if (arg == nullptr) {
            g_clear_error(&failure);
            umockdev_ioctl_client_complete(client, -1, EFAULT);
            return TRUE;
        }
        const int error = port.bench->HandleLines(port, request, reinterpret_cast<int*>(arg->data));
        // On success the value goes back into the caller's memory.
        umockdev_ioctl_client_complete(client, error == 0 ? 0 : -1, error);
        return TRUE;
    }
    // Everything else is the pseudo-terminal's to answer.
    int error = 0;
    const int result = umockdev_ioctl_client_execute(client, &error, &failure);
    g_clear_error(&failure);
    umockdev_ioctl_client_complete(client, result, error);
    return TRUE;
}

}  // namespace linestest

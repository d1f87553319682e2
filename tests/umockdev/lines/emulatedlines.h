// Serial ports on a umockdev testbed whose modem lines are wired to one another by the test.
//
// Each port is a tty node of the testbed. Its ioctl handler answers the modem-line requests
// (TIOCMGET, TIOCMSET, TIOCMBIS, TIOCMBIC) from a wiring table the test keeps, the way the
// virtual bench wires its ports: an input is on when any output wired to it is on, unless a fault
// holds it; a port's own outputs are what the program last set. Every other request (termios,
// flushes, exclusive mode) goes on to the pseudo-terminal umockdev gives the tty, so the port
// layer opens and configures it as it would a real one.
//
// The handlers run on umockdev's own thread; every member below may be called from any thread.
// Ports must be added before the program opens them (umockdev binds a handler at open); the
// bench must go before the testbed does.
#pragma once

#include <umockdev.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace linestest {

enum class Output { Rts, Dtr };
enum class Input { Cts, Dsr, Ri, Dcd };

// One wire from an output of a port to an input of a port (ports by index).
struct Leg {
    std::size_t from = 0;
    Output output = Output::Rts;
    std::size_t to = 0;
    Input input = Input::Cts;
    friend bool operator==(const Leg&, const Leg&) = default;
};

// The cables and plugs of the virtual bench, taken apart into legs the same way.
// Null-modem: A rts to B cts, A dtr to B dsr, and the same from B to A.
std::vector<Leg> NullModemCable(std::size_t a, std::size_t b);
// Loopback plug: rts to cts and ri, dtr to dsr and dcd, on the one port.
std::vector<Leg> LoopbackPlug(std::size_t port);
// Y cable: the Y port's rts to the DUT's ri, its dtr to the DUT's dcd.
std::vector<Leg> YCable(std::size_t yPort, std::size_t dut);

class LineBench {
public:
    // What a port's outputs have done, as its handler saw it.
    struct Outputs {
        bool rts = false;
        bool dtr = false;
        bool rtsEverOn = false;  // since the port was added
        bool dtrEverOn = false;
    };

    explicit LineBench(UMockdevTestbed* testbed);
    ~LineBench();  // detaches every handler first, so none runs on a destroyed port
    LineBench(const LineBench&) = delete;
    LineBench& operator=(const LineBench&) = delete;

    // Attaches the line handler to the testbed's tty node `devicePath` ("/dev/ttyUSB0"); the
    // port's index, or nullopt with *error set.
    std::optional<std::size_t> AddPort(const std::string& devicePath, std::string* error);
    std::string DevicePath(std::size_t port) const;

    void Connect(const std::vector<Leg>& legs);
    // Takes out every leg from `output` to `input` (a wire that is open); how many there were.
    std::size_t Break(Output output, Input input);
    // Feeds every leg into `input` from `output` instead (a miswired plug); how many it moved.
    std::size_t Rewire(Input input, Output output);
    // The input reads `on` whatever is wired to it.
    void Stick(std::size_t port, Input input, bool on);
    // TIOCMGET on the port fails with `error` (a port that cannot report its lines).
    void FailStatusReads(std::size_t port, int error);

    Outputs OutputsOf(std::size_t port) const;
    // How many ioctl requests of any kind reached the port: 0 for a port nobody has opened as a
    // tty (opening one for the port layer configures it).
    std::size_t RequestCount(std::size_t port) const;

private:
    struct Port {
        LineBench* bench = nullptr;
        std::size_t index = 0;
        std::string devicePath;
        UMockdevIoctlBase* handler = nullptr;
        Outputs outputs;
        std::optional<bool> stuck[4];  // by Input
        int statusReadError = 0;
        std::size_t requests = 0;
    };

    static gboolean HandleIoctl(UMockdevIoctlBase* handler, UMockdevIoctlClient* client, gpointer port);
    int HandleLines(Port& port, unsigned long request, int* value);
    int InputLinesLocked(const Port& port) const;

    UMockdevTestbed* m_testbed;
    mutable std::mutex m_mutex;  // guards the ports' state and the legs
    std::vector<std::unique_ptr<Port>> m_ports;
    std::vector<Leg> m_legs;
};

}  // namespace linestest

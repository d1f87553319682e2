// The port layer's contract on the Win32 layer: the port under test is the first of the two COM
// ports that wine maps onto a pseudo-terminal pair (scripts/wine-serial.sh names them in
// QUINTARA_WINE_COM_A and QUINTARA_WINE_COM_B), the second is its far end, through the same layer.
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/comm/win32.h"
#include "tests/contract/ports_contract.h"

// After the port layer's headers: the error codes only, none of the names comm.h defines.
#include <winerror.h>

namespace {

namespace comm = platform::comm;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::wstring PortName(const char* variable) {
    const char* value = std::getenv(variable);
    if (value == nullptr) return {};
    const std::string name(value);
    return std::wstring(name.begin(), name.end());
}

class OtherPort final : public contract::FarEnd {
public:
    OtherPort(comm::Ports& ports, comm::PortHandle other, comm::PortHandle* port)
        : m_ports(ports), m_other(other), m_port(port) {}
    ~OtherPort() override { m_ports.Close(m_other); }

    void Send(const std::vector<std::uint8_t>& bytes) override {
        const comm::IoResult r = m_ports.Write(m_other, bytes.data(), static_cast<std::uint32_t>(bytes.size()), 2000ms);
        EXPECT_EQ(r.status, comm::Status::Ok) << m_ports.LastOsError();
        EXPECT_EQ(r.bytes, bytes.size());
    }
    // The bytes cross the pair through socat a moment later. A piece of a few bytes written at
    // once crosses in one piece, so the first byte seen means all of it. Under wine a
    // received-character wait with nothing queued ends at once, so this asks again until the
    // byte is there.
    void SendQueued(const std::vector<std::uint8_t>& bytes) override {
        Send(bytes);
        ASSERT_TRUE(m_ports.SetEventMask(*m_port, comm::EV_RXCHAR));
        const Clock::time_point limit = Clock::now() + 5s;
        while (m_ports.WaitEvent(*m_port, nullptr, 100ms) != comm::Status::Ok) {
            ASSERT_LT(Clock::now(), limit) << "nothing crossed the pair";
            std::this_thread::sleep_for(1ms);
        }
    }
    std::vector<std::uint8_t> Receive(std::size_t count, std::chrono::milliseconds quiet) override {
        EXPECT_TRUE(m_ports.SetTimeouts(m_other, {0, 0, static_cast<std::uint32_t>(quiet.count()), 0, 0}));
        std::vector<std::uint8_t> got;
        std::vector<std::uint8_t> buffer(std::min<std::size_t>(count, 1 << 16));
        while (got.size() < count) {
            const std::uint32_t ask = static_cast<std::uint32_t>(std::min(buffer.size(), count - got.size()));
            const comm::IoResult r = m_ports.Read(m_other, buffer.data(), ask, quiet + 5000ms);
            EXPECT_EQ(r.status, comm::Status::Ok) << m_ports.LastOsError();
            if (r.status != comm::Status::Ok || r.bytes == 0) break;
            got.insert(got.end(), buffer.begin(), buffer.begin() + r.bytes);
        }
        return got;
    }
    // A pseudo-terminal has no rate, but a real cable's far end must match the port's.
    void Match(const comm::Dcb& dcb) override { m_ports.SetState(m_other, dcb); }

private:
    comm::Ports& m_ports;
    comm::PortHandle m_other;
    comm::PortHandle* m_port;
};

struct WinePortPair final : contract::PortPair {
    ~WinePortPair() override {
        layer.Close(port);
        far.reset();
    }
    comm::Win32Ports layer;
};

class WineBackend final : public contract::PortsBackend {
public:
    std::string Name() const override { return "win32"; }
    contract::Capabilities Caps() const override {
        contract::Capabilities c;
        c.invalidParameter = ERROR_INVALID_PARAMETER;
        c.invalidHandle = ERROR_INVALID_HANDLE;
        c.notFound = ERROR_FILE_NOT_FOUND;
        c.inUse = {ERROR_ACCESS_DENIED};
        c.missingName = L"COM249";
        c.exclusiveOpen = false;       // wine ignores share mode 0 on ports
        c.keepsEveryRate = false;      // wine keeps 38400 for 14400 and 56000 on a pseudo-terminal
        c.rxWaitBlocks = false;        // wine ends WaitCommEvent(EV_RXCHAR) on a pseudo-terminal at once
        c.maxIntervalReturns = false;  // wine 8 keeps a MAXDWORD-interval read pending while nothing is queued
        c.countsPartialWrites = false;
        c.noCounters = ERROR_NOT_SUPPORTED;
        c.moreThanTheLineHolds = 4 << 20;
        return c;
    }
    std::unique_ptr<contract::PortPair> MakePair(std::string* skip) const override {
        const std::wstring nameA = PortName("QUINTARA_WINE_COM_A");
        const std::wstring nameB = PortName("QUINTARA_WINE_COM_B");
        if (nameA.empty() || nameB.empty()) {
            *skip = "QUINTARA_WINE_COM_A and QUINTARA_WINE_COM_B name no ports: run scripts/wine-serial.sh";
            return nullptr;
        }
        auto pair = std::make_unique<WinePortPair>();
        pair->ports = &pair->layer;
        pair->name = nameA;
        pair->port = pair->layer.Open(nameA);
        EXPECT_NE(pair->port, comm::InvalidPortHandle) << "error " << pair->layer.LastOsError();
        const comm::PortHandle other = pair->layer.Open(nameB);
        EXPECT_NE(other, comm::InvalidPortHandle) << "error " << pair->layer.LastOsError();
        pair->far = std::make_unique<OtherPort>(pair->layer, other, &pair->port);
        return pair;
    }
};

const WineBackend kWine;

}  // namespace

QUINTARA_PORTS_CONTRACT(Wine, &kWine);

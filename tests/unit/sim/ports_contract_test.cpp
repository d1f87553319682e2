// The port layer's contract on the bench: the port under test is COM1, its far end COM2 at the
// other end of a null-modem cable, both through the installed port layer.
#include "tests/contract/ports_contract.h"

#include "sim/model.h"
#include "tests/unit/sim/sim_fixture.h"

namespace {

namespace comm = platform::comm;
using namespace std::chrono_literals;

// The partner port, read and written through the same layer.
class Partner final : public contract::FarEnd {
public:
    Partner() : m_port(L"COM2") {}
    bool IsOpen() const { return m_port.IsOpen(); }

    // A write on the bench returns once its bytes have arrived.
    void Send(const std::vector<std::uint8_t>& bytes) override {
        const comm::IoResult r = simtest::Send(*m_port, bytes, 5000ms);
        EXPECT_EQ(r.status, comm::Status::Ok);
        EXPECT_EQ(r.bytes, bytes.size());
    }
    void SendQueued(const std::vector<std::uint8_t>& bytes) override { Send(bytes); }
    std::vector<std::uint8_t> Receive(std::size_t count, std::chrono::milliseconds quiet) override {
        EXPECT_TRUE(simtest::Ports().SetTimeouts(*m_port, {0, 0, static_cast<std::uint32_t>(quiet.count()), 0, 0}));
        std::vector<std::uint8_t> got;
        std::vector<std::uint8_t> buffer(std::min<std::size_t>(count, 1 << 16));
        while (got.size() < count) {
            const std::uint32_t ask = static_cast<std::uint32_t>(std::min(buffer.size(), count - got.size()));
            const comm::IoResult r = simtest::Ports().Read(*m_port, buffer.data(), ask, quiet + 5000ms);
            if (r.status != comm::Status::Ok || r.bytes == 0) break;
            got.insert(got.end(), buffer.begin(), buffer.begin() + r.bytes);
        }
        return got;
    }
    // A receiver at another rate or framing decodes other bytes on the bench, as on a wire.
    void Match(const comm::Dcb& dcb) override { simtest::Ports().SetState(*m_port, dcb); }
    bool Escape(std::uint32_t code) override { return simtest::Ports().EscapeFunction(*m_port, code); }
    std::optional<std::uint32_t> ModemStatus() override {
        std::uint32_t status = 0;
        if (!simtest::Ports().GetModemStatus(*m_port, &status)) return std::nullopt;
        return status;
    }

private:
    simtest::Port m_port;
};

struct BenchPair final : contract::PortPair {
    explicit BenchPair(const char* json) : bench(json) {}
    ~BenchPair() override {
        // Both ports are closed before the bench goes.
        ports->Close(port);
        port = comm::InvalidPortHandle;
        far.reset();
    }
    simtest::Installed bench;
};

class SimBackend final : public contract::PortsBackend {
public:
    std::string Name() const override { return "sim"; }
    contract::Capabilities Caps() const override {
        contract::Capabilities c;
        c.invalidParameter = sim::kErrorInvalidParameter;
        c.invalidHandle = sim::kErrorInvalidHandle;
        c.notFound = sim::kErrorFileNotFound;
        c.inUse = {sim::kErrorAccessDenied};
        c.missingName = L"COM9";
        c.emptyMaskWaitFails = false;  // the bench's wait then waits out its time (see ports_test.cpp)
        // The bench gives a MAXDWORD interval and multiplier read the plain total time-out,
        // as the port layer's header words it; no run reads so.
        c.firstByteReads = false;
        c.modemLines = true;
        c.errorCounters = true;
        c.unknownCommand = sim::kErrorInvalidFunction;
        return c;
    }
    std::unique_ptr<contract::PortPair> MakePair(std::string* skip) const override {
        (void)skip;
        auto pair = std::make_unique<BenchPair>(R"({
          "ports": [{"name": "COM1"}, {"name": "COM2"}],
          "cables": [{"type": "null-modem", "ports": ["COM1", "COM2"]}]})");
        pair->ports = &simtest::Ports();
        pair->name = L"COM1";
        pair->port = pair->ports->Open(pair->name);
        auto partner = std::make_unique<Partner>();
        EXPECT_TRUE(partner->IsOpen());
        pair->far = std::move(partner);
        return pair;
    }
};

const SimBackend kSim;

}  // namespace

QUINTARA_PORTS_CONTRACT(Sim, &kSim);

// The port layer's contract on a pseudo-terminal: the termios layer opens the slave, and the
// master is the far end of the line.
#include <sys/ioctl.h>

#include <cerrno>
#include <thread>

#include "platform/comm/posix.h"
#include "tests/contract/ports_contract.h"
#include "tests/pty/pty.h"

namespace {

namespace comm = platform::comm;
using Clock = std::chrono::steady_clock;

class Master final : public contract::FarEnd {
public:
    explicit Master(const ptytest::PtyPair& pty) : m_pty(pty) {}
    void Send(const std::vector<std::uint8_t>& bytes) override { m_pty.Send(bytes); }
    // What the master writes reaches the slave through the kernel's buffer work, a moment later.
    void SendQueued(const std::vector<std::uint8_t>& bytes) override {
        m_pty.Send(bytes);
        const Clock::time_point limit = Clock::now() + std::chrono::seconds(2);
        int queued = 0;
        while (ioctl(m_pty.Slave(), FIONREAD, &queued) == 0 && queued < static_cast<int>(bytes.size()) &&
               Clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_GE(queued, static_cast<int>(bytes.size()));
    }
    std::vector<std::uint8_t> Receive(std::size_t count, std::chrono::milliseconds quiet) override {
        return m_pty.Receive(count, quiet);
    }

private:
    const ptytest::PtyPair& m_pty;
};

struct PtyPortPair final : contract::PortPair {
    ~PtyPortPair() override {
        layer.Close(port);
        far.reset();
    }
    ptytest::PtyPair pty;
    comm::PosixPorts layer;
};

class PtyBackend final : public contract::PortsBackend {
public:
    std::string Name() const override { return "pty"; }
    contract::Capabilities Caps() const override {
        contract::Capabilities c;
        c.invalidParameter = EINVAL;
        c.invalidHandle = EBADF;
        c.notFound = ENOENT;
        // Root passes TIOCEXCL and meets the lock; anyone else is stopped by TIOCEXCL.
        c.inUse = {static_cast<std::uint32_t>(EWOULDBLOCK), static_cast<std::uint32_t>(EBUSY)};
        c.missingName = L"/nonexistent/quintara-tty";
        c.unknownCommand = ENOTTY;
        return c;
    }
    std::unique_ptr<contract::PortPair> MakePair(std::string* skip) const override {
        auto pair = std::make_unique<PtyPortPair>();
        if (!pair->pty.Ok()) {
            *skip = "no pseudo-terminal pair could be made";
            return nullptr;
        }
        pair->ports = &pair->layer;
        pair->name = pair->pty.WidePath();
        pair->port = pair->layer.Open(pair->name);
        pair->far = std::make_unique<Master>(pair->pty);
        return pair;
    }
};

const PtyBackend kPty;

}  // namespace

QUINTARA_PORTS_CONTRACT(Pty, &kPty);

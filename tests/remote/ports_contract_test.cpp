// The port layer's contract on a remote port: Rfc2217Ports opens "rfc2217://127.0.0.1:<port>" of
// a scripted server in this process, and the server's far end of the line is the contract's.
#include "platform/comm/rfc2217.h"
#include "platform/net/socket.h"
#include "tests/contract/ports_contract.h"
#include "tests/remote/remote_pair.h"

namespace {

namespace comm = platform::comm;

class RemoteBackend final : public contract::PortsBackend {
public:
    std::string Name() const override { return "rfc2217"; }
    contract::Capabilities Caps() const override {
        const platform::net::SystemCodes& codes = platform::net::Codes();
        contract::Capabilities c;
        c.invalidParameter = codes.invalidParameter;
        c.invalidHandle = codes.invalidHandle;
        // A remote port that is not there is a port nobody listens on.
        c.notFound = codes.connectionRefused;
        c.missingName = remotetest::NameNobodyListensOn();
        c.inUse = {codes.inUse};
        c.modemLines = true;
        // The server sends a line state in answer to the mask the layer sets at the open.
        c.errorCounters = true;
        c.noCounters = codes.notSupported;
        c.unknownCommand = codes.unknownCommand;
        // Loopback's TCP buffers take several megabytes before a sender waits.
        c.moreThanTheLineHolds = 32u << 20;
        return c;
    }
    std::unique_ptr<contract::PortPair> MakePair(std::string* skip) const override {
        auto pair = std::make_unique<remotetest::RemotePortPair>();
        if (!pair->server.Listening()) {
            *skip = "no loopback listener could be made";
            return nullptr;
        }
        pair->ports = &pair->layer;
        pair->name = pair->server.Name();
        pair->port = pair->layer.Open(pair->name);
        EXPECT_NE(pair->port, comm::InvalidPortHandle) << "error " << pair->layer.LastOsError();
        pair->far = std::make_unique<remotetest::ServerEnd>(pair->server);
        return pair;
    }
};

const RemoteBackend kRemote;

}  // namespace

QUINTARA_PORTS_CONTRACT(Rfc2217, &kRemote);

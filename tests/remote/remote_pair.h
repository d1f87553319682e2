// A remote port and the scripted server it is opened on, for the contract and the fault cases.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/comm/rfc2217.h"
#include "platform/net/socket.h"
#include "tests/contract/ports_contract.h"
#include "tests/remote/scripted_server.h"

namespace remotetest {

// The server's far end of the line as the contract's FarEnd.
class ServerEnd final : public contract::FarEnd {
public:
    explicit ServerEnd(ScriptedServer& server) : m_server(server) {}
    void Send(const std::vector<std::uint8_t>& bytes) override { m_server.Send(bytes); }
    void SendQueued(const std::vector<std::uint8_t>& bytes) override {
        ASSERT_TRUE(m_server.SendQueued(bytes)) << "the client did not answer the timing mark after the bytes";
    }
    std::vector<std::uint8_t> Receive(std::size_t count, std::chrono::milliseconds quiet) override {
        return m_server.Receive(count, quiet);
    }
    bool Escape(std::uint32_t code) override { return m_server.Escape(code); }
    std::optional<std::uint32_t> ModemStatus() override { return m_server.FarModemStatus(); }

private:
    ScriptedServer& m_server;
};

struct RemotePortPair final : contract::PortPair {
    explicit RemotePortPair(Script script = {}, platform::comm::Rfc2217Timing timing = {})
        : server(std::move(script)), layer(timing) {}
    ~RemotePortPair() override {
        layer.Close(port);
        far.reset();
    }
    ScriptedServer server;
    platform::comm::Rfc2217Ports layer;
};

// A remote name on 127.0.0.1 where nobody listens: a port the system gave a listener, which is
// closed again.
inline std::wstring NameNobodyListensOn() {
    std::uint16_t port = 0;
    {
        const auto listener = platform::net::TcpListener::Listen("127.0.0.1", 0);
        if (listener) port = listener->Port();
    }
    return L"rfc2217://127.0.0.1:" + std::to_wstring(port);
}

}  // namespace remotetest

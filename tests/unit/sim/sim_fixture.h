// Test helpers: a bench installed for the length of a test, and the port calls a data-path run
// makes, through the installed port layer.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/comm/comm.h"
#include "sim/bench.h"
#include "sim/installation.h"

namespace simtest {

using namespace std::chrono_literals;
using platform::comm::CommTimeouts;
using platform::comm::Dcb;
using platform::comm::PortHandle;
using platform::comm::Status;

inline platform::comm::Ports& Ports() { return platform::comm::Current(); }

// A bench read from inline JSON and installed as the process's port and device layers.
class Installed {
public:
    explicit Installed(std::string_view json) {
        std::string error;
        m_bench = sim::Bench::Parse(json, "test.json", &error);
        if (!m_bench) {
            ADD_FAILURE() << error;
            m_bench = std::make_unique<sim::Bench>(sim::BenchConfig{});
        }
        m_installation.emplace(*m_bench);
    }
    explicit Installed(std::unique_ptr<sim::Bench> bench) : m_bench(std::move(bench)) {
        m_installation.emplace(*m_bench);
    }
    ~Installed() {
        m_installation.reset();
        EXPECT_EQ(m_bench->OpenHandleCount(), 0) << "a test left a port open";
    }

    sim::Bench& Bench() { return *m_bench; }

private:
    std::unique_ptr<sim::Bench> m_bench;
    std::optional<sim::Installation> m_installation;
};

// Owns an open port for a test's scope.
class Port {
public:
    explicit Port(std::wstring_view name) : m_handle(Ports().Open(name)) {}
    ~Port() { Ports().Close(m_handle); }
    Port(const Port&) = delete;
    Port& operator=(const Port&) = delete;

    PortHandle operator*() const { return m_handle; }
    bool IsOpen() const { return m_handle != platform::comm::InvalidPortHandle; }
    void Close() {
        Ports().Close(m_handle);
        m_handle = platform::comm::InvalidPortHandle;
    }

private:
    PortHandle m_handle;
};

// The DCB a data-path run builds from zero.
inline Dcb LineDcb(std::uint32_t baud, std::uint8_t dataBits = 8,
                   std::uint8_t parity = platform::comm::NOPARITY,
                   std::uint8_t stopBits = platform::comm::ONESTOPBIT, bool assertLines = false) {
    Dcb dcb;
    dcb.DCBlength = 28;
    dcb.BaudRate = baud;
    dcb.ByteSize = dataBits;
    dcb.Parity = parity;
    dcb.StopBits = stopBits;
    dcb.fDtrControl = assertLines ? platform::comm::DTR_CONTROL_ENABLE : platform::comm::DTR_CONTROL_DISABLE;
    dcb.fRtsControl = assertLines ? platform::comm::RTS_CONTROL_ENABLE : platform::comm::RTS_CONTROL_DISABLE;
    return dcb;
}

// The data path's time-outs: 100 ms between bytes, 1000 ms in all.
inline CommTimeouts TestTimeouts() {
    CommTimeouts t;
    t.ReadIntervalTimeout = 100;
    t.ReadTotalTimeoutConstant = 1000;
    return t;
}

// Applies settings, time-outs and queue sizes as a data-path run does; false if any is refused.
inline bool Configure(PortHandle port, const Dcb& dcb, const CommTimeouts& timeouts = TestTimeouts()) {
    return Ports().SetState(port, dcb) && Ports().SetTimeouts(port, timeouts) &&
           Ports().SetupQueues(port, 4096, 4096);
}

inline const std::vector<std::uint8_t>& Payload() {
    static const std::vector<std::uint8_t> payload = {'H', 'V', 'U', 'S', 'B', 'S',
                                                      'E', 'R', 'I', 'A', 'L', 0x00};
    return payload;
}

inline platform::comm::IoResult Send(PortHandle port, const std::vector<std::uint8_t>& bytes,
                                     std::chrono::milliseconds wait = 500ms) {
    return Ports().Write(port, bytes.data(), static_cast<std::uint32_t>(bytes.size()), wait);
}

// Everything queued now, without waiting.
inline std::vector<std::uint8_t> Drain(PortHandle port) {
    CommTimeouts saved;
    Ports().GetTimeouts(port, &saved);
    CommTimeouts now;
    now.ReadIntervalTimeout = platform::comm::MAXDWORD;
    Ports().SetTimeouts(port, now);
    std::vector<std::uint8_t> bytes(4096);
    auto r = Ports().Read(port, bytes.data(), static_cast<std::uint32_t>(bytes.size()), 1000ms);
    bytes.resize(r.status == Status::Ok ? r.bytes : 0);
    Ports().SetTimeouts(port, saved);
    return bytes;
}

// What a data-path run receives: reads into a 20-byte buffer, each after waiting for a
// character, until `want` bytes have come or a wait finds nothing.
struct Received {
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint32_t> reads;  // the size of each read
    bool complete = false;              // `want` bytes arrived
};

inline Received ReceiveLikeDataPath(PortHandle port, std::chrono::milliseconds charWait = 2000ms,
                                    std::uint32_t want = 12) {
    Received out;
    std::uint8_t buffer[20] = {};
    std::uint32_t received = 0;
    while (received < want) {
        Ports().SetEventMask(port, platform::comm::EV_RXCHAR);
        std::uint32_t events = 0;
        if (Ports().WaitEvent(port, &events, charWait) != Status::Ok) return out;
        auto r = Ports().Read(port, buffer + received, 20 - received, 2000ms);
        if (r.status != Status::Ok || r.bytes == 0) return out;
        out.reads.push_back(r.bytes);
        out.bytes.insert(out.bytes.end(), buffer + received, buffer + received + r.bytes);
        received += r.bytes;
    }
    out.complete = true;
    return out;
}

inline std::uint32_t ModemStatus(PortHandle port) {
    std::uint32_t status = 0;
    Ports().GetModemStatus(port, &status);
    return status;
}

#if defined(QUINTARA_BENCHES_DIR)
// Loads benches/<name>.json; a refused file fails the test and gives an empty bench.
inline std::unique_ptr<sim::Bench> Load(const char* name) {
    std::string error;
    auto bench = sim::Bench::LoadFile(
        (std::filesystem::path(QUINTARA_BENCHES_DIR) / (std::string(name) + ".json")).string(), &error);
    EXPECT_NE(bench, nullptr) << error;
    return bench ? std::move(bench) : std::make_unique<sim::Bench>(sim::BenchConfig{});
}
#endif

}  // namespace simtest

// What every port layer (platform::comm::Ports) must do, as one parameterized suite. A backend's
// test program gives a PortsBackend (how to make a port with a line to its far end, and what the
// pair can and cannot do) and instantiates the whole suite with one line:
//
//     QUINTARA_PORTS_CONTRACT(Pty, &backend);
//
// A case the pair cannot show (no modem lines, a system that opens a port twice) skips with its
// reason; it never passes without looking.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "platform/comm/comm.h"

namespace contract {

using namespace std::chrono_literals;

// A DCB of the given framing and nothing else, built from zero as the serial channel builds its own.
platform::comm::Dcb Framing(std::uint32_t baud, std::uint8_t bits = 8, std::uint8_t parity = platform::comm::NOPARITY,
                            std::uint8_t stopBits = platform::comm::ONESTOPBIT);

// The time-outs the serial channel sets.
inline constexpr platform::comm::CommTimeouts kChannelTimeouts{100, 0, 1000, 0, 0};

// The other end of the line from the port under test: a pty's master, the partner port of a
// bench's null-modem cable, the other COM port of a wine pair.
class FarEnd {
public:
    virtual ~FarEnd() = default;

    // Puts bytes on the line towards the port and returns at once.
    virtual void Send(const std::vector<std::uint8_t>& bytes) = 0;

    // Puts bytes on the line and returns once all of them are in the port's input queue.
    virtual void SendQueued(const std::vector<std::uint8_t>& bytes) = 0;

    // What the port sent: up to `count` bytes, waiting at most `quiet` for each next piece.
    virtual std::vector<std::uint8_t> Receive(std::size_t count, std::chrono::milliseconds quiet) = 0;

    // Takes the framing the port was given, where the far end has a framing of its own (a
    // receiver at another rate decodes other bytes).
    virtual void Match(const platform::comm::Dcb& dcb) { (void)dcb; }

    // The far end's modem outputs and inputs, where the pair has lines.
    virtual bool Escape(std::uint32_t code) { (void)code; return false; }
    virtual std::optional<std::uint32_t> ModemStatus() { return std::nullopt; }
};

// An open port with a line to its far end. `ports` outlives the pair.
struct PortPair {
    virtual ~PortPair() = default;
    platform::comm::Ports* ports = nullptr;
    std::wstring name;  // opens the port again after a close
    platform::comm::PortHandle port = platform::comm::InvalidPortHandle;
    std::unique_ptr<FarEnd> far;
};

// What differs between pairs. Error codes are the system's own, as LastOsError() gives them.
struct Capabilities {
    std::uint32_t invalidParameter = 0;  // EINVAL, ERROR_INVALID_PARAMETER
    std::uint32_t invalidHandle = 0;     // EBADF, ERROR_INVALID_HANDLE
    std::uint32_t notFound = 0;          // ENOENT, ERROR_FILE_NOT_FOUND
    std::vector<std::uint32_t> inUse;    // what a second open of an open port fails with
    std::wstring missingName;            // a port that is not there
    // A second open of an open port fails; false where the system is known to allow it.
    bool exclusiveOpen = true;
    // Every rate of the test's table is kept (no refusal allowed).
    bool keepsEveryRate = true;
    // A received-character wait with nothing queued waits; false where it may end at once.
    bool rxWaitBlocks = true;
    // A read with ReadIntervalTimeout and ReadTotalTimeoutMultiplier MAXDWORD and a constant
    // returns on the first byte, waiting at most the constant for it (Win32's rule).
    bool firstByteReads = true;
    // A read with ReadIntervalTimeout MAXDWORD and nothing queued returns; false where it may
    // stay pending until cancelled.
    bool maxIntervalReturns = true;
    // A wait with an empty event mask fails with invalidParameter (as Win32 does).
    bool emptyMaskWaitFails = true;
    // A write the port's write time-out ended reports the bytes it sent (more than none).
    bool countsPartialWrites = true;
    // The port's outputs reach the far end's inputs as a null-modem cable wires them.
    bool modemLines = false;
    // The system keeps line-error counts for the port.
    bool errorCounters = false;
    std::optional<std::uint32_t> noCounters;       // the error when it keeps none
    std::optional<std::uint32_t> unknownCommand;   // the error for a driver code it does not know
    // Bytes a write of which cannot end while nobody reads the far end.
    std::size_t moreThanTheLineHolds = 1 << 20;
};

class PortsBackend {
public:
    virtual ~PortsBackend() = default;
    virtual std::string Name() const = 0;
    virtual Capabilities Caps() const = 0;
    // A fresh pair; nullptr (with *skip saying why) where this machine cannot make one.
    virtual std::unique_ptr<PortPair> MakePair(std::string* skip) const = 0;
};

// Bytes the far end sends `after` the read has started (0: queued before it starts).
struct Piece {
    std::chrono::milliseconds after;
    std::vector<std::uint8_t> bytes;
};

// A read under the given time-outs, and how it must end.
struct ReadCase {
    const char* name;
    platform::comm::CommTimeouts timeouts;
    std::uint32_t count;
    std::chrono::milliseconds wait;
    std::vector<Piece> pieces;
    platform::comm::Status status;
    std::uint32_t bytes;
    bool maxIntervalEmpty = false;  // a MAXDWORD-interval read that finds nothing queued at first
    bool firstByte = false;         // Win32's first-byte rule (Capabilities::firstByteReads)
};

// A call that blocks until the line does something, for the cancellation cases.
struct BlockingCall {
    const char* name;
    platform::comm::Status (*call)(platform::comm::Ports&, platform::comm::PortHandle, const Capabilities&);
    bool isRxWait = false;
};

const std::vector<ReadCase>& ReadCases();
const std::vector<BlockingCall>& BlockingCalls();
const std::vector<std::uint32_t>& Rates();

// Cases and backends are named by their names in gtest's output and in ctest's test names.
void PrintTo(const PortsBackend* backend, std::ostream* out);
void PrintTo(const ReadCase& c, std::ostream* out);
void PrintTo(const BlockingCall& c, std::ostream* out);

// What every case starts from: a fresh pair at 115200 8N1 under the channel's time-outs, with
// nothing left on the line.
class PortsContractBase : public ::testing::Test {
protected:
    void Open(const PortsBackend& backend);
    void TearDown() override;

    platform::comm::Ports& ports() { return *pair->ports; }
    platform::comm::PortHandle port() const { return pair->port; }
    FarEnd& far() { return *pair->far; }
    // Applies the framing to the port and its far end; whether the port took it.
    bool Frame(const platform::comm::Dcb& dcb);
    // What the port receives: reads under the channel's time-outs until `count` bytes have come
    // or a read gets nothing.
    std::vector<std::uint8_t> Receive(std::size_t count);
    // Reads what is still crossing towards the port until the line is quiet; how many bytes came.
    std::size_t DrainPort();

    Capabilities caps;
    std::unique_ptr<PortPair> pair;
};

class PortsContract : public PortsContractBase, public ::testing::WithParamInterface<const PortsBackend*> {
protected:
    void SetUp() override { Open(*GetParam()); }
};
class PortsContractReads : public PortsContractBase,
                           public ::testing::WithParamInterface<std::tuple<const PortsBackend*, ReadCase>> {
protected:
    void SetUp() override { Open(*std::get<0>(GetParam())); }
};
class PortsContractCancel : public PortsContractBase,
                            public ::testing::WithParamInterface<std::tuple<const PortsBackend*, BlockingCall>> {
protected:
    void SetUp() override { Open(*std::get<0>(GetParam())); }
};
class PortsContractRates : public PortsContractBase,
                           public ::testing::WithParamInterface<std::tuple<const PortsBackend*, std::uint32_t>> {
protected:
    void SetUp() override { Open(*std::get<0>(GetParam())); }
};

}  // namespace contract

// Every case of the contract for one backend. `prefix` names the backend in the test names.
#define QUINTARA_PORTS_CONTRACT(prefix, backend)                                                       \
    namespace contract {                                                                               \
    INSTANTIATE_TEST_SUITE_P(prefix, PortsContract, ::testing::Values(backend),                        \
                             [](const auto& info) { return info.param->Name(); });                     \
    INSTANTIATE_TEST_SUITE_P(prefix, PortsContractReads,                                               \
                             ::testing::Combine(::testing::Values(backend), ::testing::ValuesIn(ReadCases())), \
                             [](const auto& info) { return std::string(std::get<1>(info.param).name); }); \
    INSTANTIATE_TEST_SUITE_P(prefix, PortsContractCancel,                                              \
                             ::testing::Combine(::testing::Values(backend), ::testing::ValuesIn(BlockingCalls())), \
                             [](const auto& info) { return std::string(std::get<1>(info.param).name); }); \
    INSTANTIATE_TEST_SUITE_P(prefix, PortsContractRates,                                               \
                             ::testing::Combine(::testing::Values(backend), ::testing::ValuesIn(Rates())), \
                             [](const auto& info) { return "Baud" + std::to_string(std::get<1>(info.param)); }); \
    }

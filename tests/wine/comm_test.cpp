// The Win32 port layer on two COM ports that wine maps onto the two ends of a pseudo-terminal
// pair (scripts/wine-serial.sh makes the pair and the mapping and names the ports in
// QUINTARA_WINE_COM_A and QUINTARA_WINE_COM_B), where it goes beyond the port layer's contract
// (comm_contract_test.cpp): names the system would cut short, the DCB's fields in their places,
// mode values, the lines and the driver's own commands. What wine does not do on a
// pseudo-terminal (modem lines) is skipped with the reason.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "platform/comm/win32.h"
#include "tests/contract/ports_contract.h"

// After the port layer's headers: the error codes only, none of the names comm.h defines.
#include <winerror.h>

namespace {

namespace comm = platform::comm;
using namespace std::chrono_literals;
using contract::Framing;
using contract::kChannelTimeouts;

std::uint32_t Code(long error) { return static_cast<std::uint32_t>(error); }

// A read that returns what comes within 50 ms.
constexpr comm::CommTimeouts kBriefly{0, 0, 50, 0, 0};

// A port name from the environment; empty when the variable is not set.
std::wstring PortName(const char* variable) {
    const char* value = std::getenv(variable);
    if (value == nullptr) return {};
    const std::string name(value);
    return std::wstring(name.begin(), name.end());
}

// Both ends of the pair open through the layer, at 115200 8N1 with nothing left on the line.
class WinePair : public ::testing::Test {
protected:
    void SetUp() override {
        nameA = PortName("QUINTARA_WINE_COM_A");
        nameB = PortName("QUINTARA_WINE_COM_B");
        if (nameA.empty() || nameB.empty())
            GTEST_SKIP() << "QUINTARA_WINE_COM_A and QUINTARA_WINE_COM_B name no ports: run scripts/wine-serial.sh";
        a = ports.Open(nameA);
        ASSERT_NE(a, comm::InvalidPortHandle) << "error " << ports.LastOsError();
        b = ports.Open(nameB);
        ASSERT_NE(b, comm::InvalidPortHandle) << "error " << ports.LastOsError();
        for (const comm::PortHandle port : {a, b}) {
            ASSERT_TRUE(ports.SetState(port, Framing(115200))) << ports.LastOsError();
            Drain(port);
            ASSERT_TRUE(ports.SetTimeouts(port, kChannelTimeouts));
        }
    }
    void TearDown() override {
        ports.Close(a);
        ports.Close(b);
    }

    // Empties a port's input: what an earlier case left on the line is not this case's.
    void Drain(comm::PortHandle port) {
        ASSERT_TRUE(ports.SetTimeouts(port, kBriefly));
        std::uint8_t buffer[4096];
        for (;;) {
            const comm::IoResult r = ports.Read(port, buffer, sizeof(buffer), 5000ms);
            ASSERT_EQ(r.status, comm::Status::Ok);
            if (r.bytes == 0) break;
        }
    }

    comm::Win32Ports ports;
    std::wstring nameA, nameB;
    comm::PortHandle a = comm::InvalidPortHandle;
    comm::PortHandle b = comm::InvalidPortHandle;
};

// --- Opening --------------------------------------------------------------------------------

TEST_F(WinePair, APortThatIsNotThereFailsToOpenWithTheSystemsError) {
    EXPECT_EQ(ports.Open(L"COM249"), comm::InvalidPortHandle);
    EXPECT_EQ(ports.LastOsError(), Code(ERROR_FILE_NOT_FOUND));
    // A name that the system would cut short at its NUL names another port.
    EXPECT_EQ(ports.Open(nameA.substr(0, 3) + std::wstring(1, L'\0') + nameA.substr(3)), comm::InvalidPortHandle);
    EXPECT_EQ(ports.LastOsError(), Code(ERROR_INVALID_NAME));
}

// --- Settings -------------------------------------------------------------------------------

TEST_F(WinePair, TheDcbsFieldsReachTheDriverEachInItsOwnPlace) {
    // Distinct values in the fields a driver keeps, so that one field written into another's
    // bits shows. Left out: the DTR and RTS modes (wine reports them enabled on a port without
    // lines), the event character and the XON/XOFF limits (wine keeps none of them).
    comm::Dcb dcb = Framing(57600, 8, comm::NOPARITY, comm::TWOSTOPBITS);
    dcb.fBinary = 1;
    dcb.fOutX = 1;
    dcb.XonChar = 0x11;
    dcb.XoffChar = 0x13;
    dcb.EofChar = 0x1A;
    ASSERT_TRUE(ports.SetState(a, dcb)) << ports.LastOsError();
    comm::Dcb held{};
    ASSERT_TRUE(ports.GetState(a, &held));
    EXPECT_EQ(held.DCBlength, 28u);
    EXPECT_EQ(held.BaudRate, 57600u);
    EXPECT_EQ(held.ByteSize, 8);
    EXPECT_EQ(held.StopBits, comm::TWOSTOPBITS);
    EXPECT_EQ(held.fBinary, 1);
    EXPECT_EQ(held.XonChar, 0x11);
    EXPECT_EQ(held.XoffChar, 0x13);
    EXPECT_EQ(held.EofChar, 0x1A);
    EXPECT_EQ(held.fOutX, 1);
    EXPECT_EQ(held.fInX, 0);
    EXPECT_EQ(held.fOutxCtsFlow, 0);
}

TEST_F(WinePair, ModeValuesTheirFieldsCannotHoldAreRefused) {
    comm::Dcb dcb = Framing(9600);
    dcb.fDtrControl = 4;
    EXPECT_FALSE(ports.SetState(a, dcb));
    EXPECT_EQ(ports.LastOsError(), Code(ERROR_INVALID_PARAMETER));
    dcb = Framing(9600);
    dcb.fRtsControl = 5;
    EXPECT_FALSE(ports.SetState(a, dcb));
    EXPECT_EQ(ports.LastOsError(), Code(ERROR_INVALID_PARAMETER));
}

// --- Lines, driver commands, counters, handles ----------------------------------------------

TEST_F(WinePair, LineCallsFailCleanlyWhereThePortHasNoLines) {
    EXPECT_FALSE(ports.EscapeFunction(a, 8));  // SETBREAK: no line code of this layer
    EXPECT_EQ(ports.LastOsError(), Code(ERROR_INVALID_PARAMETER));
    const bool escaped = ports.EscapeFunction(a, comm::SETRTS);
    const std::uint32_t escapeError = ports.LastOsError();
    std::uint32_t status = 0xABCD;
    const bool read = ports.GetModemStatus(b, &status);
    if (escaped && read) GTEST_SKIP() << "this port has modem lines: a pair without wires shows nothing of them";
    if (!escaped) {
        EXPECT_NE(escapeError, 0u);
    }
    if (!read) {
        EXPECT_NE(ports.LastOsError(), 0u);
        EXPECT_EQ(status, 0xABCDu);
    }
}

// SetupAPI's word on the port's device, and nothing else: wine's Ports class may hold no device
// of the port (then the call fails and leaves the facts alone), and a device it holds gives its
// service and hardware IDs, none of what only Linux's sysfs tells.
TEST_F(WinePair, TheAdapterIsWhatSetupApiSaysOfThePort) {
    comm::AdapterFacts facts;
    facts.chip = "untouched";
    EXPECT_FALSE(ports.GetAdapterFacts(comm::PortHandle{12345}, &facts));
    EXPECT_EQ(ports.LastOsError(), Code(ERROR_INVALID_HANDLE));
    if (!ports.GetAdapterFacts(a, &facts)) {
        EXPECT_EQ(ports.LastOsError(), Code(ERROR_NOT_FOUND));
        EXPECT_EQ(facts.chip, "untouched");
        return;
    }
    EXPECT_TRUE(facts.chip.empty());
    EXPECT_TRUE(facts.usbDriver.empty());
    EXPECT_FALSE(facts.usbVendorId.has_value());
    EXPECT_TRUE(facts.byId.empty() && facts.byPath.empty());
    EXPECT_FALSE(facts.latencyTimerMs.has_value());
    for (const std::string& id : facts.hardwareIds) EXPECT_FALSE(id.empty());
}

TEST_F(WinePair, DriverCommandsReachTheDriverWithTheirBlocks) {
    // IOCTL_SERIAL_GET_BAUD_RATE: the driver fills a 4-byte block with the rate in force.
    constexpr std::uint32_t kGetBaudRate = 0x1B0050;
    ASSERT_TRUE(ports.SetState(a, Framing(19200)));
    std::uint32_t rate = 0;
    std::uint32_t returned = 77;
    ASSERT_TRUE(ports.DriverCommand(a, kGetBaudRate, nullptr, 0, &rate, sizeof(rate), &returned))
        << ports.LastOsError();
    EXPECT_EQ(rate, 19200u);
    EXPECT_EQ(returned, sizeof(rate));

    // The bridge's port command is not this driver's: refused, with nothing returned.
    const std::uint32_t word = 0x12345678;
    returned = 77;
    EXPECT_FALSE(ports.DriverCommand(a, 0x1B2000, &word, sizeof(word), nullptr, 0, &returned));
    EXPECT_NE(ports.LastOsError(), 0u);
    EXPECT_EQ(returned, 0u);
}

}  // namespace

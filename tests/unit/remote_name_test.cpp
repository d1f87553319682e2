// The names of remote ports: which names are remote, and what their host and port are.
#include <gtest/gtest.h>

#include <string>

#include "platform/afx/cstring.h"
#include "platform/comm/rfc2217.h"

namespace {

namespace comm = platform::comm;

// An empty host does double duty: it marks a case as refused, and it sends the test body to
// compare the refusal text instead of the host and port. An accepted case therefore needs a
// non-empty host, and the port of a refused case is never looked at.
struct NameCase {
    const char* name;
    const wchar_t* text;
    std::string host;     // empty: refused
    std::uint16_t port;
    std::string refusal;  // the reason when refused
};

// GoogleTest finds this by argument-dependent lookup and prints the short case name, not a dump of
// the struct's bytes.
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

class RemoteName : public ::testing::TestWithParam<NameCase> {};

TEST_P(RemoteName, GivesItsHostAndPortOrSaysWhatIsWrong) {
    const NameCase& c = GetParam();
    EXPECT_TRUE(comm::IsRemotePortName(c.text));
    std::string why;
    const auto parsed = comm::ParseRemotePortName(c.text, &why);
    if (c.host.empty()) {
        EXPECT_FALSE(parsed.has_value());
        EXPECT_EQ(why, c.refusal);
    } else {
        // ASSERT stops the case here, because the next line dereferences the optional.
        ASSERT_TRUE(parsed.has_value()) << why;
        EXPECT_EQ(*parsed, (comm::RemotePortName{c.host, c.port}));
    }
}

// The ports sit on both edges of the range: 1 and 65535 are accepted, 0 and 65536 refused. The
// first field becomes part of the test's name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Names, RemoteName,
    ::testing::Values(NameCase{"Ipv4", L"rfc2217://127.0.0.1:7000", "127.0.0.1", 7000, ""},
                      NameCase{"Ipv6InBrackets", L"rfc2217://[::1]:4001", "::1", 4001, ""},
                      NameCase{"HostName", L"rfc2217://rack-3.lab:65535", "rack-3.lab", 65535, ""},
                      NameCase{"SchemeInAnyCase", L"RFC2217://localhost:1", "localhost", 1, ""},
                      NameCase{"NoPort", L"rfc2217://127.0.0.1", "", 0, "no port after the host"},
                      NameCase{"EmptyPort", L"rfc2217://127.0.0.1:", "", 0, "the port is not a number"},
                      NameCase{"PortZero", L"rfc2217://127.0.0.1:0", "", 0, "the port is outside 1-65535"},
                      NameCase{"PortTooHigh", L"rfc2217://127.0.0.1:65536", "", 0, "the port is outside 1-65535"},
                      NameCase{"PortNotANumber", L"rfc2217://127.0.0.1:70a0", "", 0, "the port is not a number"},
                      NameCase{"NoHost", L"rfc2217://:7000", "", 0, "no host"},
                      NameCase{"Ipv6WithoutBrackets", L"rfc2217://::1:7000", "", 0, "an IPv6 address goes in brackets"},
                      NameCase{"UnclosedBracket", L"rfc2217://[::1:7000", "", 0,
                               "the IPv6 address has no closing bracket"},
                      NameCase{"APathAfterThePort", L"rfc2217://host/x:7000", "", 0,
                               "the host holds a character a host cannot"}),
    [](const ::testing::TestParamInfo<NameCase>& info) { return std::string(info.param.name); });

TEST(RemoteNames, OnlyTheSchemeMakesANameRemote) {
    // The fourth name has one slash after the colon and the fifth has no colon, so a partial
    // scheme is not enough.
    for (const wchar_t* local : {L"COM3", L"/dev/ttyUSB0", L"/dev/pts/4", L"rfc2217:/127.0.0.1:7000", L"rfc2217", L""})
        EXPECT_FALSE(comm::IsRemotePortName(local)) << platform::afx::ToUtf8(local);
}

}  // namespace

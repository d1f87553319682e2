// The COM naming rule of Linux ttys, both ways, and the port names the port layer opens.
#include <gtest/gtest.h>

#include "platform/posix/ttynames.h"

namespace {

using platform::posix::ComNumberOfTty;
using platform::posix::DevicePathOfPortName;
using platform::posix::ParseComName;
using platform::posix::TtyOfComNumber;

// Rows sit at the first or last number of a family, where an offset slip would show: ttyUSB starts
// at 33, so ttyUSB63 is 33 + 63 = 96 and ttyACM0 follows at 97.
TEST(TtyNames, EachFamilyMapsBothWaysAtItsEnds) {
    const struct {
        const char* tty;
        unsigned com;
    } cases[] = {
        {"ttyS0", 1},      {"ttyS31", 32},    {"ttyUSB0", 33},    {"ttyUSB63", 96},  {"ttyACM0", 97},
        {"ttyACM63", 160}, {"ttyAMA0", 161},  {"ttyXRUSB15", 192}, {"ttymxc0", 193}, {"ttySC0", 209},
        {"ttySC15", 224},  {"ttyO0", 225},    {"ttyGS15", 256},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ComNumberOfTty(c.tty), c.com) << c.tty;
        EXPECT_EQ(TtyOfComNumber(c.com), c.tty) << c.com;
    }
}

// The round trip also proves that no two numbers share a tty, as one name could give back only one
// of them.
TEST(TtyNames, EveryNumberHasOneTtyAndBack) {
    for (unsigned com = 1; com <= 256; ++com) {
        const auto tty = TtyOfComNumber(com);
        // Stops here on an empty result, which the next line would otherwise dereference.
        ASSERT_TRUE(tty) << com;
        EXPECT_EQ(ComNumberOfTty(*tty), com) << *tty;
    }
    EXPECT_FALSE(TtyOfComNumber(0));
    EXPECT_FALSE(TtyOfComNumber(257));
}

// Covers an index one past a family's end (ttyS32, ttyUSB64, ttySC16), a missing index, and a
// leading zero, which would give ttyS1 a second spelling.
TEST(TtyNames, NamesOutsideTheRuleGetNoNumber) {
    for (const char* name : {"tty1", "ttyS", "ttyS32", "ttyS01", "ttyUSB64", "ttyUSB-1", "ttyS1a", "ttyACM",
                             "ttySC16", "ttyprintk", "console", "ttyUSB1000", ""}) {
        EXPECT_FALSE(ComNumberOfTty(name)) << name;
    }
}

TEST(TtyNames, ComNamesParseInAnyCase) {
    EXPECT_EQ(ParseComName(L"COM12"), 12u);
    EXPECT_EQ(ParseComName(L"com3"), 3u);
    EXPECT_EQ(ParseComName(L"CoM256"), 256u);
    for (const wchar_t* name : {L"COM", L"COM0", L"COM012", L"COM3A", L"COMX", L"XCOM3", L"COM1234", L""}) {
        EXPECT_FALSE(ParseComName(name)) << name;
    }
}

TEST(TtyNames, PortNamesOpenPathsAsTheyStandAndComNamesThroughTheRule) {
    // 34 lies in the ttyUSB range that starts at 33, so the index is 34 - 33 = 1.
    EXPECT_EQ(DevicePathOfPortName(L"COM34"), "/dev/ttyUSB1");
    // The second argument takes the place of /dev as the folder of the ttys.
    EXPECT_EQ(DevicePathOfPortName(L"com1", "/tmp/bed/dev"), "/tmp/bed/dev/ttyS0");
    EXPECT_EQ(DevicePathOfPortName(L"/dev/serial/by-id/usb-Acme_Bridge_01-if00"),
              "/dev/serial/by-id/usb-Acme_Bridge_01-if00");
    EXPECT_EQ(DevicePathOfPortName(L"/dev/pts/7"), "/dev/pts/7");
    EXPECT_FALSE(DevicePathOfPortName(L"COM300"));
    EXPECT_FALSE(DevicePathOfPortName(L"ttyUSB0"));  // a relative name is not a path
    // The explicit length 11 keeps the embedded NUL and the "S0" after it; a plain literal would
    // end at "/dev/tty". Such a name is refused, since a C path would be cut at the NUL.
    EXPECT_FALSE(DevicePathOfPortName(std::wstring_view(L"/dev/tty\0S0", 11)));
}

}  // namespace

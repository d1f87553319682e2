// The one set of line settings and the one parity-name table that the channel, the bench and
// the journal share.
#include <gtest/gtest.h>

#include <string>

#include "platform/comm/line_settings.h"

namespace {

namespace comm = platform::comm;

// The spellings bench files are parsed with and reports are written with.
struct ParityCase {
    std::uint8_t code;
    const char* name;  // in a bench file or a report
    const char* word;  // in a sentence, before "parity"
};
const ParityCase kParities[] = {
    {comm::NOPARITY, "none", "no"},     {comm::ODDPARITY, "odd", "odd"},       {comm::EVENPARITY, "even", "even"},
    {comm::MARKPARITY, "mark", "mark"}, {comm::SPACEPARITY, "space", "space"},
};

TEST(ParityNames, EveryCodeHasItsNameAndItsNameGivesTheCodeBack) {
    ASSERT_EQ(comm::kParityCount, std::size(kParities));
    for (const ParityCase& c : kParities) {
        SCOPED_TRACE(c.name);
        EXPECT_STREQ(comm::ParityName(c.code), c.name);
        EXPECT_STREQ(comm::ParityWord(c.code), c.word);
        const auto code = comm::ParityCode(c.name);
        ASSERT_TRUE(code.has_value());
        EXPECT_EQ(*code, c.code);
    }
}

TEST(ParityNames, ACodePastSpaceIsUnknown) {
    for (const int code : {comm::SPACEPARITY + 1, 9, 255}) {
        EXPECT_STREQ(comm::ParityName(static_cast<std::uint8_t>(code)), "unknown") << code;
        EXPECT_STREQ(comm::ParityWord(static_cast<std::uint8_t>(code)), "unknown") << code;
    }
}

TEST(ParityNames, OnlyTheExactNamesAreCodes) {
    // The sentence word and other spellings are not names: a bench file must say "none".
    for (const char* text : {"no", "None", "NONE", "odd ", " even", "", "unknown", "marks", "spac"}) {
        EXPECT_FALSE(comm::ParityCode(text).has_value()) << '"' << text << '"';
    }
}

TEST(LineSettings, EqualOnlyWhenEveryFieldIs) {
    const comm::LineSettings base{9600, 8, comm::EVENPARITY, comm::ONESTOPBIT, false};
    comm::LineSettings changed[5] = {base, base, base, base, base};
    changed[0].baud = 19200;
    changed[1].dataBits = 7;
    changed[2].parity = comm::ODDPARITY;
    changed[3].stopBits = comm::TWOSTOPBITS;
    changed[4].controlLines = true;
    EXPECT_EQ(base, comm::LineSettings(base));
    for (const comm::LineSettings& other : changed) EXPECT_NE(base, other);
}

TEST(LineSettings, StartsAsEightNoneOneWithoutRateOrLines) {
    // Baud 0 is how a run that sweeps the rates is recorded.
    const comm::LineSettings settings;
    EXPECT_EQ(settings.baud, 0u);
    EXPECT_EQ(settings.dataBits, 8);
    EXPECT_EQ(settings.parity, comm::NOPARITY);
    EXPECT_EQ(settings.stopBits, comm::ONESTOPBIT);
    EXPECT_FALSE(settings.controlLines);
}

}  // namespace

// The floor of what a sequence over ptys carries: the baud-rate run and the 8-bit run (a pty keeps
// neither 7 data bits nor parity, so the 7-bit run's settings are refused and the sequence ends
// there), up to the data-bits bar's move at the end of the 8-bit run.
#pragma once

#include "serial/datapath.h"
#include "serial/serialchannel.h"

namespace benchfloor {

// In seconds: per rate step the wire time of the message, the read's interval time-out and the
// 10 ms pause (but the last, which follows the bar's move); `wire` gets the wire time within it,
// which a pty does not spend, since it does not pace bytes at the rate set.
inline double PtyRunsFloorSeconds(double* wire) {
    constexpr int kRuns = 2;      // the baud-rate run and the 8-bit run, both 8N1
    constexpr double kBitsPerChar = 10;
    double floor = 0;
    *wire = 0;
    for (int run = 0; run < kRuns; ++run) {
        for (std::uint32_t baud : DataPathBaudRates) {
            *wire += sizeof(DataPathPayload) * kBitsPerChar / baud;
            floor += ReadIntervalTimeoutMs / 1000.0 + 0.010;
        }
    }
    floor -= 0.010;  // the last rate's pause comes after its post
    return floor + *wire;
}

}  // namespace benchfloor

// The CPU time this process has spent, user and system, for the benchmarks' CPU share of wall.
#pragma once

#include <sys/resource.h>

namespace benchcpu {

inline double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace benchcpu

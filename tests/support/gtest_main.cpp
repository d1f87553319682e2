// The Windows build's tests' main(): GoogleTest's own, but with standard output unbuffered.
// Their output goes to a file under wine (scripts/wine-run.sh), which the C library buffers
// whole: a test program that is ended from outside loses all it had written, and its run then
// tells nothing of how far it got.
#include <cstdio>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

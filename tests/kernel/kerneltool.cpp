// The guest's small hands on a tty, for what busybox cannot do:
//
//   kerneltool loop PATH          set the UART's internal loop (MCR LOOP) and close again: the
//                                 8250 keeps it, so the next program to open the port finds
//                                 TX->RX, RTS->CTS, DTR->DSR, OUT1->RI, OUT2->DCD
//   kerneltool hold PATH SECONDS  keep PATH open that long (an operator's terminal left open)
//   kerneltool lines PATH         print the modem lines TIOCMGET reports, as "cts dsr ri dcd ..."
//   kerneltool send PATH BYTES SECONDS   write BYTES bytes in raw mode, then keep PATH open that
//                                 long, reading and dropping what comes
//   kerneltool count PATH SECONDS print how many bytes arrive at PATH (raw, writing nothing) in
//                                 that time, as "<count> bytes"
//   kerneltool runs REPORT        print each run of a JSON report's sequences as one line,
//                                 "<sequence> <stage name>/<run>: <result>: <text>", for grep
//   kerneltool sequences REPORT   print each sequence as "<number> <result> dut=<port> partner=<port>"
//   kerneltool unplug-when OUTPUT TEXT UDC [HOLD SECONDS]
//                                 once the file OUTPUT (a program's output as it writes it) holds
//                                 TEXT, take a gadget off the bus (an empty line into its UDC
//                                 file) and print "unplugged"; with HOLD, that tty is opened just
//                                 before and kept open SECONDS (an operator's terminal on a port
//                                 whose device leaves). Looks every 10 ms, for at most 60 s
//
// Exit 0 on success, 1 with the error on standard error.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "sim/json.h"

namespace {

// The kernel's bit for the UART's internal loop (asm-generic/termios.h); glibc leaves it out.
#ifndef TIOCM_LOOP
constexpr int TIOCM_LOOP = 0x8000;
#endif

int Fail(const char* what, const char* path) {
    std::fprintf(stderr, "kerneltool: %s %s: %s\n", what, path, std::strerror(errno));
    return 1;
}

int Open(const char* path) {
    return open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
}

int Loop(const char* path) {
    const int fd = Open(path);
    if (fd < 0) return Fail("open", path);
    int bits = TIOCM_LOOP;
    if (ioctl(fd, TIOCMBIS, &bits) < 0) return Fail("TIOCMBIS TIOCM_LOOP on", path);
    int lines = 0;
    if (ioctl(fd, TIOCMGET, &lines) < 0) return Fail("TIOCMGET on", path);
    close(fd);
    std::printf("%s: internal loop set (modem lines 0x%x)\n", path, static_cast<unsigned>(lines));
    return 0;
}

int Hold(const char* path, const char* seconds) {
    const int fd = Open(path);
    if (fd < 0) return Fail("open", path);
    std::printf("%s: held open\n", path);
    std::fflush(stdout);
    sleep(static_cast<unsigned>(std::atoi(seconds)));
    close(fd);
    return 0;
}

// The moment a device leaves in the middle of a run comes from the runner's output. The shell took
// about 0.5 s from the text to the removal (a waitout poll, grep, this program started for the
// hold, a sleep): three of the Baud Rate stage's seven rates of 0.17 s, so under load the removal
// fell after the stage, at the next run's open, which the hold refused. Here the look, the hold
// and the removal are one process and come within a poll of 10 ms of the text.
int UnplugWhen(const char* output, const char* text, const char* udc, const char* hold, const char* seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        std::ifstream file(output, std::ios::binary);
        const std::string seen((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        if (seen.find(text) != std::string::npos) break;
        if (std::chrono::steady_clock::now() > deadline) {
            std::fprintf(stderr, "kerneltool: '%s' not in %s within 60 s\n", text, output);
            return 1;
        }
        usleep(10000);
    }
    const int held = hold != nullptr ? Open(hold) : -1;
    if (hold != nullptr && held < 0) return Fail("open", hold);
    const int fd = open(udc, O_WRONLY | O_CLOEXEC);
    if (fd < 0 || write(fd, "\n", 1) != 1) return Fail("write an empty line to", udc);
    close(fd);
    std::printf("unplugged%s%s\n", hold != nullptr ? ", holding " : "", hold != nullptr ? hold : "");
    std::fflush(stdout);
    if (held >= 0) {
        sleep(static_cast<unsigned>(std::atoi(seconds)));
        close(held);
    }
    return 0;
}

// Opens PATH in raw mode, without echo: what arrives stays as it came.
int OpenRaw(const char* path) {
    const int fd = Open(path);
    if (fd < 0) return fd;
    termios raw{};
    if (tcgetattr(fd, &raw) == 0) {
        cfmakeraw(&raw);
        tcsetattr(fd, TCSANOW, &raw);
    }
    tcflush(fd, TCIOFLUSH);
    return fd;
}

// Reads and drops what arrives at fd for that long; returns the count.
long Drain(int fd, double seconds) {
    long count = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, 20) <= 0) continue;
        char buffer[512];
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) count += n;
        else if (n == 0 || errno != EAGAIN) break;  // hung up: the device has gone
    }
    return count;
}

int Send(const char* path, const char* bytes, const char* seconds) {
    const int fd = OpenRaw(path);
    if (fd < 0) return Fail("open", path);
    std::string data(static_cast<std::size_t>(std::atol(bytes)), 'U');
    std::size_t sent = 0;
    while (sent < data.size()) {
        const ssize_t n = write(fd, data.data() + sent, data.size() - sent);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EAGAIN) {
            pollfd pfd{fd, POLLOUT, 0};
            poll(&pfd, 1, 50);
        } else {
            return Fail("write to", path);
        }
    }
    std::printf("%s: sent %zu bytes\n", path, sent);
    std::fflush(stdout);
    Drain(fd, std::atof(seconds));
    close(fd);
    return 0;
}

int Count(const char* path, const char* seconds) {
    const int fd = OpenRaw(path);
    if (fd < 0) return Fail("open", path);
    std::printf("%ld bytes\n", Drain(fd, std::atof(seconds)));
    close(fd);
    return 0;
}

int Lines(const char* path) {
    const int fd = Open(path);
    if (fd < 0) return Fail("open", path);
    int lines = 0;
    if (ioctl(fd, TIOCMGET, &lines) < 0) return Fail("TIOCMGET on", path);
    close(fd);
    const struct {
        int bit;
        const char* name;
    } names[] = {{TIOCM_CTS, "cts"}, {TIOCM_DSR, "dsr"}, {TIOCM_RI, "ri"},   {TIOCM_CD, "dcd"},
                 {TIOCM_RTS, "rts"}, {TIOCM_DTR, "dtr"}, {TIOCM_LOOP, "loop"}};
    const char* separator = "";
    for (const auto& line : names) {
        if ((lines & line.bit) == 0) continue;
        std::printf("%s%s", separator, line.name);
        separator = " ";
    }
    std::printf("\n");
    return 0;
}

std::string Text(const sim::json::Value& object, std::string_view key) {
    const sim::json::Member* member = object.Find(key);
    if (member == nullptr) return "";
    if (member->value.IsString()) return member->value.text;
    if (member->value.IsNumber()) return std::to_string(static_cast<long long>(member->value.number));
    return "";
}

// The sequences of a JSON report, or nothing (said on standard error).
std::optional<sim::json::Value> Sequences(const char* path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        Fail("read", path);
        return std::nullopt;
    }
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::string error;
    std::optional<sim::json::Value> report = sim::json::Parse(text, path, &error);
    const sim::json::Member* sequences = report ? report->Find("sequences") : nullptr;
    if (sequences == nullptr || !sequences->value.IsArray()) {
        std::fprintf(stderr, "kerneltool: %s: %s\n", path, report ? "no sequences" : error.c_str());
        return std::nullopt;
    }
    return sequences->value;
}

int SequenceLines(const char* path) {
    const std::optional<sim::json::Value> sequences = Sequences(path);
    if (!sequences) return 1;
    for (const sim::json::Value& sequence : sequences->items) {
        const sim::json::Member* ports = sequence.Find("ports");
        const sim::json::Value none;
        const sim::json::Value& named = ports != nullptr ? ports->value : none;
        std::printf("%s %s dut=%s partner=%s\n", Text(sequence, "number").c_str(), Text(sequence, "result").c_str(),
                    Text(named, "dut").c_str(), Text(named, "partner").c_str());
    }
    return 0;
}

int Runs(const char* path) {
    const std::optional<sim::json::Value> sequences = Sequences(path);
    if (!sequences) return 1;
    for (const sim::json::Value& sequence : sequences->items) {
        const sim::json::Member* runs = sequence.Find("runs");
        if (runs == nullptr || !runs->value.IsArray()) continue;
        for (const sim::json::Value& run : runs->value.items) {
            std::printf("%s %s/%s: %s: %s\n", Text(sequence, "number").c_str(), Text(run, "stage_name").c_str(),
                        Text(run, "run").c_str(), Text(run, "result").c_str(), Text(run, "text").c_str());
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view command = argc > 1 ? argv[1] : "";
    if (command == "loop" && argc == 3) return Loop(argv[2]);
    if (command == "hold" && argc == 4) return Hold(argv[2], argv[3]);
    if (command == "lines" && argc == 3) return Lines(argv[2]);
    if (command == "send" && argc == 5) return Send(argv[2], argv[3], argv[4]);
    if (command == "count" && argc == 4) return Count(argv[2], argv[3]);
    if (command == "runs" && argc == 3) return Runs(argv[2]);
    if (command == "sequences" && argc == 3) return SequenceLines(argv[2]);
    if (command == "unplug-when" && argc == 5) return UnplugWhen(argv[2], argv[3], argv[4], nullptr, nullptr);
    if (command == "unplug-when" && argc == 7) return UnplugWhen(argv[2], argv[3], argv[4], argv[5], argv[6]);
    std::fprintf(stderr, "usage: kerneltool loop PATH | hold PATH SECONDS | lines PATH | send PATH BYTES SECONDS | count PATH SECONDS | runs REPORT | sequences REPORT | unplug-when OUTPUT TEXT UDC [HOLD SECONDS]\n");
    return 2;
}

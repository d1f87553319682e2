// Two ptys made into a two-port machine: a device layer that names COM1 and COM2 only, and a
// relay that joins the ptys' master sides as a null-modem cable joins two ports (data only).
#pragma once

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <thread>

#include "platform/devices/devices.h"

namespace ptytest {

// A machine whose only serial ports are COM1 and COM2.
class TwoPortNames final : public platform::devices::Devices {
public:
    bool IsNtPlatform() override { return true; }
    std::uint32_t QueryDosDevice(wchar_t* buffer, std::uint32_t size, std::uint32_t* error) override {
        static constexpr wchar_t kNames[] = L"COM1\0COM2\0";  // and the array's own final zero
        constexpr std::uint32_t kChars = sizeof(kNames) / sizeof(wchar_t);
        if (size < kChars) {
            *error = platform::devices::ERROR_INSUFFICIENT_BUFFER;
            return 0;
        }
        std::copy(kNames, kNames + kChars, buffer);
        return kChars;
    }
    platform::devices::HDEVNOTIFY RegisterDeviceNotification(platform::afx::HWND, const platform::devices::DevBroadcastDeviceInterface&,
                                                   std::uint32_t) override {
        return reinterpret_cast<platform::devices::HDEVNOTIFY>(&m_token);
    }
    bool UnregisterDeviceNotification(platform::devices::HDEVNOTIFY registration) override {
        return registration == reinterpret_cast<platform::devices::HDEVNOTIFY>(&m_token);
    }

private:
    char m_token = 0;
};

// Carries what each pty's port sends to the other's port, as a null-modem cable does.
class NullModem {
public:
    // a and b: the two ptys' master sides.
    NullModem(int a, int b) : m_stop(::eventfd(0, EFD_CLOEXEC)) {
        m_relay = std::thread([this, a, b] { Relay(a, b); });
    }
    ~NullModem() {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(m_stop, &one, sizeof(one));
        m_relay.join();
        ::close(m_stop);
    }

private:
    void Relay(int a, int b) {
        std::uint8_t buffer[4096];
        for (;;) {
            pollfd fds[3] = {{a, POLLIN, 0}, {b, POLLIN, 0}, {m_stop, POLLIN, 0}};
            if (::poll(fds, 3, -1) < 0 && errno != EINTR) return;
            if (fds[2].revents != 0) return;
            for (int side = 0; side < 2; ++side) {
                if ((fds[side].revents & POLLIN) == 0) continue;
                const ssize_t n = ::read(fds[side].fd, buffer, sizeof(buffer));
                if (n <= 0) continue;
                [[maybe_unused]] const ssize_t written = ::write(fds[1 - side].fd, buffer, static_cast<size_t>(n));
            }
        }
    }

    int m_stop;
    std::thread m_relay;
};

}  // namespace ptytest

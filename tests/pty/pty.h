// A pseudo-terminal pair for the port layer's tests: the backend opens the slave by its path, the
// test drives and watches the line from the master side.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace ptytest {

using namespace std::chrono_literals;

class PtyPair {
public:
    PtyPair() {
        // openpty() would bring <termios.h>, which clashes with the termios2 header the tests
        // use; this is what it does. The slave stays open on our side too, so that the
        // backend's close never hangs the pair up, and so that the test can look at the tty's
        // settings itself.
        m_master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[256] = {};
        if (m_master < 0 || ::grantpt(m_master) < 0 || ::unlockpt(m_master) < 0 ||
            ::ptsname_r(m_master, name, sizeof(name)) != 0) {
            ADD_FAILURE() << "no pseudo-terminal: " << errno;
            return;
        }
        m_path = name;
        m_slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (m_slave < 0) ADD_FAILURE() << "cannot open " << m_path << ": " << errno;
    }
    ~PtyPair() {
        CloseMaster();
        if (m_slave >= 0) ::close(m_slave);
    }
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    bool Ok() const { return m_master >= 0 && m_slave >= 0; }
    const std::string& Path() const { return m_path; }
    std::wstring WidePath() const { return std::wstring(m_path.begin(), m_path.end()); }
    int Master() const { return m_master; }
    int Slave() const { return m_slave; }

    void CloseMaster() {
        if (m_master >= 0) ::close(m_master);
        m_master = -1;
    }

    // Puts bytes on the line towards the port.
    void Send(const std::vector<std::uint8_t>& bytes) const {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(m_master, bytes.data() + done, bytes.size() - done);
            ASSERT_GT(n, 0) << "write to the master failed: " << errno;
            done += static_cast<std::size_t>(n);
        }
    }

    // What the port sent: up to `count` bytes, waiting at most `quiet` for each next piece.
    std::vector<std::uint8_t> Receive(std::size_t count, std::chrono::milliseconds quiet = 2000ms) const {
        std::vector<std::uint8_t> got;
        std::uint8_t buffer[4096];
        while (got.size() < count) {
            pollfd p{m_master, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) break;
            const ssize_t n = ::read(m_master, buffer, std::min(sizeof(buffer), count - got.size()));
            if (n <= 0) break;
            got.insert(got.end(), buffer, buffer + n);
        }
        return got;
    }

private:
    int m_master = -1;
    int m_slave = -1;
    std::string m_path;
};

}  // namespace ptytest

/*
 * Installs the bench's backends as the process-wide layers and runs a thread that settles the
 * model until the destructor stops it.
 */
#include "sim/installation.h"

#include "sim/backends.h"

namespace sim {

Installation::Installation(Bench& bench)
    : m_bench(bench),
      m_ports(platform::comm::MakeSimPorts(bench.GetModel())),
      m_devices(platform::devices::MakeSimDevices(bench.GetModel())),
      m_usb(platform::usb::MakeSimUsb(bench.GetModel())) {
    platform::comm::Install(m_ports.get());
    platform::devices::Install(m_devices.get());
    platform::usb::Install(m_usb.get());
    m_clock = std::thread([this] {
        std::unique_lock<std::mutex> lock(m_clockMutex);
        while (!m_clockStop.wait_for(lock, std::chrono::milliseconds(50), [this] { return m_stopping; })) {
            // Unlocked during Settle, so the destructor can set m_stopping without waiting for it.
            lock.unlock();
            m_bench.GetModel().Settle();
            lock.lock();
        }
    });
}

Installation::~Installation() {
    {
        std::lock_guard<std::mutex> guard(m_clockMutex);
        m_stopping = true;
    }
    m_clockStop.notify_all();
    // Joined before the backends go, so no Settle runs while they are removed.
    m_clock.join();
    platform::usb::Install(nullptr);
    platform::devices::Install(nullptr);
    platform::comm::Install(nullptr);
}

}  // namespace sim

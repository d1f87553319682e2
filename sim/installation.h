// Makes a virtual bench the process's port, device and USB layers.
//
// While an Installation lives, platform::comm::Current(), platform::devices::Current() and
// platform::usb::Current() are backed by the bench, and the bench's Unplug/Plug send the
// device-change notices. It also keeps the bench's clock: a thread that, every 50 ms, lets the
// model bring back the bridges whose time off the bus is over and carry out the unplug faults'
// late removal notices and returns, so that they come on time even when nothing else looks.
// Create it before any run starts and destroy it after the last one has ended (no call may be
// inside the layers then); the bench must outlive it. One Installation at a time.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/comm/comm.h"
#include "platform/devices/devices.h"
#include "platform/usb/usb.h"
#include "sim/bench.h"

namespace sim {

class Installation {
public:
    explicit Installation(Bench& bench);
    ~Installation();
    Installation(const Installation&) = delete;
    Installation& operator=(const Installation&) = delete;

private:
    Bench& m_bench;
    std::unique_ptr<platform::comm::Ports> m_ports;
    std::unique_ptr<platform::devices::Devices> m_devices;
    std::unique_ptr<platform::usb::Usb> m_usb;
    std::mutex m_clockMutex;
    std::condition_variable m_clockStop;
    bool m_stopping = false;
    std::thread m_clock;
};

}  // namespace sim

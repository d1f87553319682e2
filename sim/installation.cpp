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
}

Installation::~Installation() {
    platform::usb::Install(nullptr);
    platform::devices::Install(nullptr);
    platform::comm::Install(nullptr);
}

}  // namespace sim

// The sim backends of the platform interfaces, as the Installation builds them. Each adapts the
// calls of its interface to the bench's model; none owns the model.
#pragma once

#include <memory>

#include "platform/comm/comm.h"
#include "platform/devices/devices.h"
#include "platform/usb/usb.h"
#include "sim/model.h"

namespace platform::comm {
// Defined in platform/comm/sim.cpp.
std::unique_ptr<Ports> MakeSimPorts(sim::Model& model);
}  // namespace platform::comm

namespace platform::devices {
// Defined in platform/devices/sim.cpp. The backend sends the bench's port notices while it
// lives: it takes the model's hotplug listener and gives it back when destroyed.
std::unique_ptr<Devices> MakeSimDevices(sim::Model& model);
}  // namespace platform::devices

namespace platform::usb {
// Defined in platform/usb/sim.cpp: the bench's bridges as USB devices and driver interfaces.
std::unique_ptr<Usb> MakeSimUsb(sim::Model& model);
}  // namespace platform::usb

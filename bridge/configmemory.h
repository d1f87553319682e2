// The configuration-memory run: the last, optional stage. It commands the DUT's serial-port
// driver, waits for the bridge to be on the bus, and checks the configuration block of every
// present bridge with the build-constant IDs.
#pragma once

#include <chrono>
#include <cstdint>

#include "app/framework.h"

// The budget of the wait for the bridge.
inline constexpr std::uint32_t BridgeWaitBudgetMs = 600000;

// The longest one run can take with `bridgeInterfaces` bridge interfaces on the bus, all of them
// matching: the longest wait for the bridge, then every interface described and every one checked,
// each request running to its bound.
std::chrono::milliseconds LongestConfigMemoryRun(unsigned bridgeInterfaces);

// The worker of the run; the parameter is the dialog.
UINT ConfigMemoryTestThread(void* parameter);

// Sends the command on an open port; the run ignores the answer.
bool SendPortDriverCommand(platform::comm::PortHandle port);

// True when every matching bridge's configuration block carries its checksum. A bridge whose
// instance ID carries the build's IDs but which could not be described is a matching bridge that
// was not read: it fails the check, and the others are still checked and restarted.
bool CheckBridgeConfigMemory();

// How long a whole sequence may take, for whoever must outwait one (a station's guard against a
// hang): every run of the ticked stages passing with each of its bounded waits running out, and
// the configuration-memory run checking `bridgeInterfaces` bridges. Operations that have no wait of
// their own (opening a port, settings) are not counted; an outwaiting caller adds room for them.
#pragma once

#include <chrono>

std::chrono::milliseconds LongestSequence(bool yConnection, bool configMemory, unsigned bridgeInterfaces);

// The framework as the application sees it: the dialog framework's names in the global
// namespace, as an MFC application has them.
#pragma once

#include "platform/afx/afx.h"
#include "platform/comm/comm.h"
#include "platform/devices/devices.h"

using namespace platform::afx;  // NOLINT(google-build-using-namespace): the framework's names
using namespace platform::wait;  // NOLINT(google-build-using-namespace): Sleep, as a Windows program has it

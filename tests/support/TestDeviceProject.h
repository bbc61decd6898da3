#pragma once

#include "plugin/PluginProjectState.h"

namespace corvale::test
{

// The project a user saves while acquiring both channels of the test device (TestDevice) at
// 48 kHz with 128-frame buffers.
PluginProjectState makeRunningTestDeviceProject();

} // namespace corvale::test

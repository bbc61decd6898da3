#pragma once

#include "devices/AudioInputPermission.h"

#include <memory>

namespace corvale
{

// Linux has no per-application capture consent: access to the device nodes is the only
// gate, and the device open reports that. Always Granted, answered synchronously.
std::unique_ptr<AudioInputPermission> makeLinuxAudioInputPermission();

} // namespace corvale

/*
 * Carries the outcome of opening an input device: a status, an error code and, on success, the
 * identity, the active format, the meters and the liveness-monitoring state.
 */
#pragma once

#include "devices/ActiveInputFormat.h"
#include "devices/DeviceIdentity.h"
#include "devices/EngineErrorCode.h"
#include "devices/LevelMeterState.h"

#include <juce_core/juce_core.h>

#include <memory>
#include <optional>

namespace corvale
{

struct AudioDeviceOpenResult
{
    // Failed by default, so a result that was never filled in reads as not opened.
    juce::Result result = juce::Result::fail ("The device was not opened.");
    EngineErrorCode errorCode = EngineErrorCode::OpenFailed;
    // Empty on failure; filled only when the stream started.
    std::optional<DeviceIdentity> identity;
    std::optional<ActiveInputFormat> format;
    std::shared_ptr<LevelMeterState> meters;
    // True only when the platform liveness monitor started successfully for this stream.
    bool nativeLivenessMonitoringActive = false;
    juce::String livenessStatus;

    // The default record, failed with the given code and message.
    static AudioDeviceOpenResult failedResult (EngineErrorCode code, const juce::String& message);
};

} // namespace corvale

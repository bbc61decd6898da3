#pragma once

#include "acquisition/FeasibilityDeviceOpenFacts.h"
#include "devices/ActiveInputFormat.h"

#include <juce_core/juce_core.h>

#include <memory>
#include <optional>

namespace corvale
{

class LevelMeterState;

// What the backend returns from an open. The stream runs only when the result is ok, the
// format is engaged and the meters exist; the format is what the device really runs at,
// which the controller (not the backend) checks against the request.
struct FeasibilityOpenResult
{
    juce::Result result = juce::Result::fail ("The input device was not opened.");
    std::optional<ActiveInputFormat> format; // engaged only for a started stream
    std::shared_ptr<LevelMeterState> meters; // null unless started
    FeasibilityDeviceOpenFacts facts;
};

} // namespace corvale

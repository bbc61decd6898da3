#pragma once

#include "acquisition/FeasibilityInputDevice.h"

#include <juce_core/juce_core.h>

#include <vector>

namespace corvale
{

// A fresh device inventory; on failure the result carries the message and devices is empty.
struct FeasibilityEnumerationResult
{
    juce::Result result = juce::Result::ok();
    std::vector<FeasibilityInputDevice> devices;
};

} // namespace corvale

#pragma once

#include <juce_core/juce_core.h>

namespace corvale
{

// A device as the system itself names it: its persistent UID and its name.
struct DeviceIdentity
{
    juce::String uid;
    juce::String name;

    // A UID of only white space identifies nothing; the name plays no part.
    bool isValid() const { return uid.trim().isNotEmpty(); }
};

} // namespace corvale

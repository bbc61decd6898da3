/*
 * Builds failed open results from the default record with a chosen error code and message.
 */
#include "devices/AudioDeviceOpenResult.h"

namespace corvale
{

AudioDeviceOpenResult AudioDeviceOpenResult::failedResult (EngineErrorCode code, const juce::String& message)
{
    AudioDeviceOpenResult failed;
    failed.result = juce::Result::fail (message);
    failed.errorCode = code;
    return failed;
}

} // namespace corvale

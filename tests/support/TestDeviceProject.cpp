/*
 * Fills a PluginProjectState field by field; uid, rate and buffer size match TestDevice's start()
 * defaults, and channels 0 and 1 are the card's two tones.
 */
#include "support/TestDeviceProject.h"

#include "support/TestDevice.h"

namespace corvale::test
{

PluginProjectState makeRunningTestDeviceProject()
{
    PluginProjectState state;
    state.selectedDeviceUid = TestDevice::uid;
    state.acquisitionMode = AcquisitionMode::Stereo;
    state.firstPhysicalChannel = 0;
    state.secondPhysicalChannel = 1;
    state.requestedBufferSize = 128;
    state.requestedPhysicalSampleRate = 48000.0;
    state.acquisitionIntentEnabled = true;
    return state;
}

} // namespace corvale::test

/*
 * Tells whether the framework's own device list shows a scanned record.
 */
#include "devices/CoreAudioInputDeviceRecord.h"

namespace corvale
{

bool isJuceVisibleCoreAudioInputDevice (const CoreAudioInputDeviceRecord& record)
{
    return ! record.name.startsWith ("_JucePrivateAggregateDevice_");
}

} // namespace corvale

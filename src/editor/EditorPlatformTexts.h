#pragma once

#include <juce_core/juce_core.h>

namespace corvale::EditorPlatformTexts
{

// The guidance sentences that tell the user what to do on their own system. Every other text
// of the window is the same everywhere.
#if JUCE_MAC
// The host asks macOS for audio-input consent before the first open.
inline constexpr const char* requestingPermissionGuidance = "Respond to the host's macOS audio-input request.";
inline constexpr const char* permissionErrorGuidance = "Allow audio input access in System Settings, then try again.";
#else
// Linux has no per-application consent: an open that is refused means the user's account may
// not use the sound device.
inline constexpr const char* requestingPermissionGuidance = "Waiting for access to the audio input device.";
inline constexpr const char* permissionErrorGuidance = "Check that your user may use the audio device, for example through the audio group, then try again.";
#endif

} // namespace corvale::EditorPlatformTexts

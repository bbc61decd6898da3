#pragma once

#include <juce_graphics/juce_graphics.h>

namespace corvale::EditorPalette
{

// The window's few colours; every drawing routine of the editor takes its colours from here.
inline const juce::Colour backgroundColour { 0xff0d1116 };
inline const juce::Colour panelColour { 0xff14191f };
inline const juce::Colour borderColour { 0xff2a313a };
inline const juce::Colour purpleColour { 0xffa86cff }; // accent
inline const juce::Colour greenColour { 0xff63d77d };  // good status
inline const juce::Colour amberColour { 0xffe9b84d };  // warning status
inline const juce::Colour redColour { 0xffef6b70 };    // error status

} // namespace corvale::EditorPalette

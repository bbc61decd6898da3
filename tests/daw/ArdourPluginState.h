#pragma once

#include <juce_core/juce_core.h>

#include <string>

namespace corvale::test
{

// Corvale's saved project chunk inside a saved Ardour session, where each format keeps it:
//  - LV2: the plug-in's state file under the session's plugins folder (the folder the
//    session file names), holding the chunk as JUCE's own base64 flavour
//    (juce::MemoryBlock::toBase64Encoding) in the wrapper's StateString property;
//  - VST3: a base64 <chunk> in the session file: Ardour's container (a VST3 preset layout:
//    header, then the component's and the controller's states, then a chunk list), whose
//    component state is the project chunk followed by the JUCE wrapper's private trailer.
// Ardour's Lua has no call that sets an opaque plug-in state, so a test writes it here
// between two runs; the same place tells what the plug-in saved.
class ArdourPluginState
{
public:
    enum class Format
    {
        LV2,
        VST3
    };

    ArdourPluginState (std::string sessionFolder, std::string sessionName, Format format);

    // The project chunk as the plug-in saved it. False with the reason when it is not there.
    bool read (juce::MemoryBlock& chunk, juce::String& error) const;
    // Replaces the project chunk, keeping everything else the session holds.
    bool write (const juce::MemoryBlock& chunk, juce::String& error) const;

private:
    struct Location;
    bool locate (Location& location, juce::String& error) const;

    juce::File folder;
    juce::File sessionFile;
    Format format;
};

} // namespace corvale::test

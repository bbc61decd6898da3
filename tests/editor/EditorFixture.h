#pragma once

#include "acquisition/FakeAcquisitionBackend.h"
#include "editor/FeasibilityPluginEditor.h"
#include "plugin/FeasibilityPluginProcessor.h"
#include "support/PluginMessageThread.h"

#include <gtest/gtest.h>

#include <memory>

namespace corvale::test
{

// A processor on a scripted device inventory with its window open, rendered without a display.
class EditorFixture : public ::testing::Test
{
protected:
    EditorFixture()
    {
        script->devices = { makeDevice ("usb", 2, { 44100.0, 48000.0, 96000.0 }, { 64, 128, 256 }),
                            makeDevice ("quad", 4) };
        controller = std::make_shared<FeasibilityAcquisitionController> (
            std::make_unique<FakeAcquisitionBackend> (script), 60000.0);
        processor = std::make_unique<FeasibilityPluginProcessor> (controller);
    }

    ~EditorFixture() override
    {
        editor.reset();
        processor.reset();
    }

    FeasibilityPluginEditor& openEditor()
    {
        editor = std::make_unique<FeasibilityPluginEditor> (*processor);
        return *editor;
    }

    void setOutputChannels (int channels)
    {
        const auto set = channels == 1 ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo();
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add (juce::AudioChannelSet::stereo());
        layout.outputBuses.add (set);
        ASSERT_TRUE (processor->setBusesLayout (layout));
    }

    // The user's choice in a drop-down list, with the notification a click sends.
public:
    static void choose (juce::ComboBox& box, int id) { box.setSelectedId (id, juce::sendNotificationSync); }

    juce::Image render()
    {
        return editor->createComponentSnapshot (editor->getLocalBounds(), true, 1.0f);
    }

    juce::ScopedJuceInitialiser_GUI juce;
    std::shared_ptr<FakeAcquisitionBackend::Script> script = std::make_shared<FakeAcquisitionBackend::Script>();
    std::shared_ptr<FeasibilityAcquisitionController> controller;
    std::unique_ptr<FeasibilityPluginProcessor> processor;
    std::unique_ptr<FeasibilityPluginEditor> editor;
};

// Runs what the message thread has queued, as a click's command message.
inline void dispatchPendingMessages()
{
    while (juce::dispatchNextMessageOnSystemQueue (true))
    {
    }
}

// Where the pictures go: the build's test output folder, for a person to look at.
inline juce::File pictureFolder()
{
    auto folder = juce::File (CORVALE_BINARY_DIR).getChildFile ("test-output/editor");
    folder.createDirectory();
    return folder;
}

inline void savePicture (const juce::Image& image, const juce::String& name)
{
    const auto file = pictureFolder().getChildFile (name + ".png");
    file.deleteFile();
    juce::FileOutputStream out (file);
    juce::PNGImageFormat().writeImageToStream (image, out);
}

// Whether any pixel in the area differs from the colour by more than a little: text or a
// control was drawn there.
inline bool somethingDrawnIn (const juce::Image& image, juce::Rectangle<int> area, juce::Colour background)
{
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
        {
            const auto p = image.getPixelAt (x, y);
            if (std::abs (p.getRed() - background.getRed()) + std::abs (p.getGreen() - background.getGreen())
                    + std::abs (p.getBlue() - background.getBlue())
                > 60)
                return true;
        }
    return false;
}

inline bool closeTo (juce::Colour a, juce::Colour b, int tolerance = 12)
{
    return std::abs (a.getRed() - b.getRed()) <= tolerance && std::abs (a.getGreen() - b.getGreen()) <= tolerance
        && std::abs (a.getBlue() - b.getBlue()) <= tolerance;
}

} // namespace corvale::test

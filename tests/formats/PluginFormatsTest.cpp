#include "support/PluginBundles.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

namespace corvale
{
namespace
{

// Loads the plug-in binaries the way a host does: through JUCE's hosting classes,
// not by linking the processor.
struct FormatCase
{
    const char* name;
    std::function<std::unique_ptr<juce::AudioPluginFormat>()> makeFormat;
    juce::String bundle;
};

// JUCE's LV2 host reads the folders hosts search (~/.lv2 among them) once, when the format is
// made, and ignores LV2_PATH. Searching other folders afterwards loads into the same lilv world a
// second time, and lilv drops what the first load built without freeing it: a leak of the test's
// host, not of the plug-in. So the bundle is put where the first load finds it: while the format
// is made, HOME is a scratch folder whose .lv2 holds a link to the bundle. The folder stays until
// the test ends (lilv opens the plug-in's files through that path).
class Lv2HomeWithBundle
{
public:
    explicit Lv2HomeWithBundle (const juce::File& bundle)
    {
        const auto lv2 = home.getChildFile (".lv2");
        const bool linked = lv2.createDirectory()
                         && bundle.createSymbolicLink (lv2.getChildFile (bundle.getFileName()), false);
        EXPECT_TRUE (linked) << "no link to " << bundle.getFullPathName() << " in " << lv2.getFullPathName();
    }

    ~Lv2HomeWithBundle() { home.deleteRecursively(); }

    std::unique_ptr<juce::AudioPluginFormat> makeFormat (const FormatCase& c) const
    {
        const char* previous = std::getenv ("HOME");
        const std::string saved = previous != nullptr ? previous : "";
        ::setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);
        auto format = c.makeFormat();
        if (previous != nullptr)
            ::setenv ("HOME", saved.c_str(), 1);
        else
            ::unsetenv ("HOME");
        return format;
    }

private:
    juce::File home = juce::File::createTempFile ("corvale-lv2-home");
};

class PluginFormat : public ::testing::TestWithParam<FormatCase>
{
protected:
    std::unique_ptr<juce::AudioPluginInstance> load (double rate = 48000.0, int block = 512)
    {
        const auto& c = GetParam();
        const juce::File bundle (juce::File (c.bundle).getLinkedTarget());
        EXPECT_TRUE (bundle.exists()) << bundle.getFullPathName();

        juce::String identifier = bundle.getFullPathName();
        if (juce::String (c.name) == "LV2")
        {
            if (lv2Home == nullptr)
                lv2Home = std::make_unique<Lv2HomeWithBundle> (bundle);
            format = lv2Home->makeFormat (c);
            identifier = CORVALE_LV2_URI;
        }
        else
        {
            format = c.makeFormat();
        }

        juce::OwnedArray<juce::PluginDescription> types;
        format->findAllTypesForFile (types, identifier);
        if (types.isEmpty())
        {
            ADD_FAILURE() << "no plug-in found in " << identifier;
            return {};
        }
        description = *types[0];
        juce::String error;
        auto instance = format->createInstanceFromDescription (description, rate, block, error);
        EXPECT_NE (instance, nullptr) << error;
        return instance;
    }

    juce::ScopedJuceInitialiser_GUI juceGui;
    std::unique_ptr<Lv2HomeWithBundle> lv2Home;
    std::unique_ptr<juce::AudioPluginFormat> format;
    juce::PluginDescription description;
};

TEST_P (PluginFormat, ShowsAnEffectWithTheDeclaredBusesAndBypass)
{
    auto plugin = load();
    ASSERT_NE (plugin, nullptr);
    EXPECT_EQ (description.name, "Corvale");
    EXPECT_FALSE (description.isInstrument);
    EXPECT_FALSE (plugin->acceptsMidi());
    EXPECT_FALSE (plugin->producesMidi());
    ASSERT_GE (plugin->getBusCount (false), 1);
    EXPECT_EQ (plugin->getMainBusNumOutputChannels(), 2);

    bool hasBypass = false;
    for (auto* p : plugin->getParameters())
        hasBypass = hasBypass || p->getName (64).equalsIgnoreCase ("Bypass");
    EXPECT_TRUE (hasBypass || plugin->getBypassParameter() != nullptr);

    plugin->prepareToPlay (48000.0, 512);
    EXPECT_GE (plugin->getLatencySamples(), 0);
    plugin->releaseResources();
}

TEST_P (PluginFormat, StateRoundTripsByteForByte)
{
    auto first = load();
    ASSERT_NE (first, nullptr);
    juce::MemoryBlock saved;
    first->getStateInformation (saved);
    ASSERT_GT (saved.getSize(), 0u);
    first.reset();

    auto second = load();
    ASSERT_NE (second, nullptr);
    second->setStateInformation (saved.getData(), static_cast<int> (saved.getSize()));
    juce::MemoryBlock again;
    second->getStateInformation (again);
    EXPECT_EQ (again, saved);
}

TEST_P (PluginFormat, ProcessesEveryRateAndBlockSizeWithFiniteOutput)
{
    for (double rate : { 44100.0, 48000.0, 96000.0 })
    {
        auto plugin = load (rate, 4096);
        ASSERT_NE (plugin, nullptr);
        plugin->setRateAndBufferSizeDetails (rate, 4096);
        plugin->prepareToPlay (rate, 4096);
        for (int block : { 1, 128, 511, 4096 })
        {
            juce::AudioBuffer<float> buffer (std::max (plugin->getTotalNumInputChannels(), plugin->getTotalNumOutputChannels()), block);
            for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
                for (int i = 0; i < block; ++i)
                    buffer.setSample (ch, i, 0.25f);
            juce::MidiBuffer midi;
            for (int repeat = 0; repeat < 4; ++repeat)
                plugin->processBlock (buffer, midi);
            for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
                for (int i = 0; i < block; ++i)
                    ASSERT_TRUE (std::isfinite (buffer.getSample (ch, i))) << rate << " " << block;
            // Nothing is acquired, and the host's input is never passed through.
            EXPECT_EQ (buffer.getMagnitude (0, block), 0.0f);
        }
        plugin->releaseResources();
    }
}

INSTANTIATE_TEST_SUITE_P (
    Binaries, PluginFormat,
    ::testing::Values (FormatCase { "VST3", [] { return std::make_unique<juce::VST3PluginFormat>(); }, test::pluginBundlesUnderTest().vst3 },
                       FormatCase { "LV2", [] { return std::make_unique<juce::LV2PluginFormat>(); }, test::pluginBundlesUnderTest().lv2 }),
    [] (const auto& info) { return std::string (info.param.name); });

} // namespace
} // namespace corvale

#include "plugin/FeasibilityPluginProcessor.h"

#include "ProjectStateRestoreCheck.h"
#include "acquisition/FakeAcquisitionBackend.h"

#include <gtest/gtest.h>

#include <set>

namespace corvale
{
namespace
{

using test::ProjectStateRestoreCheck;

// The project-state corpus: the hand-made seeds and what the fuzzer kept (see its README).
juce::Array<juce::File> corpusFiles()
{
    const juce::File corpus (CORVALE_SOURCE_DIR "/tests/plugin/state-corpus");
    auto files = corpus.findChildFiles (juce::File::findFiles, true);
    files.removeIf ([] (const juce::File& file) { return file.getFileName() == "README.md"; });
    files.sort();
    return files;
}

// The plug-in as a host's load reaches it.
class ProcessorRestore final : public ProjectStateRestoreCheck::Target
{
public:
    explicit ProcessorRestore (FeasibilityPluginProcessor& p) : processor (p) {}

    void restore (const void* data, int sizeInBytes) override
    {
        processor.setStateInformation (data, sizeInBytes);
    }

    juce::MemoryBlock save() override
    {
        juce::MemoryBlock chunk;
        processor.getStateInformation (chunk);
        return chunk;
    }

private:
    FeasibilityPluginProcessor& processor;
};

class PluginProjectStateCorpus : public ::testing::Test
{
protected:
    PluginProjectStateCorpus()
    {
        script->devices = { test::makeDevice ("hw:CARD=USB,DEV=0", 8),
                            test::makeDevice ("hw:CARD=Prior,DEV=0", 8) };
        controller = std::make_shared<FeasibilityAcquisitionController> (
            std::make_unique<test::FakeAcquisitionBackend> (script), 60000.0);
        processor = std::make_unique<FeasibilityPluginProcessor> (controller);
    }

    juce::ScopedJuceInitialiser_GUI juce;
    std::shared_ptr<test::FakeAcquisitionBackend::Script> script =
        std::make_shared<test::FakeAcquisitionBackend::Script>();
    std::shared_ptr<FeasibilityAcquisitionController> controller;
    std::unique_ptr<FeasibilityPluginProcessor> processor;
};

// Every chunk the fuzzer ever kept, and every hand-made seed, through the decoder's restore and
// through the processor itself: a chunk that once broke a rule stays a test.
TEST_F (PluginProjectStateCorpus, EveryChunkKeepsTheRestoreRules)
{
    const auto files = corpusFiles();
    ASSERT_FALSE (files.isEmpty());

    ProcessorRestore throughProcessor (*processor);
    for (const auto& file : files)
    {
        SCOPED_TRACE (file.getFileName().toStdString());
        juce::MemoryBlock chunk;
        ASSERT_TRUE (file.loadFileAsData (chunk));

        for (const auto& broken : ProjectStateRestoreCheck::run (chunk.getData(), chunk.getSize()))
            ADD_FAILURE() << "decoder: " << broken;
        for (const auto& broken :
             ProjectStateRestoreCheck::run (chunk.getData(), chunk.getSize(), throughProcessor))
            ADD_FAILURE() << "processor: " << broken;
    }
}

// The corpus keeps a readable chunk of every form ever saved, and chunks refused for each kind
// of damage, so that neither side of the decoder drops out of the replay.
TEST_F (PluginProjectStateCorpus, HoldsEveryFormAndRefusals)
{
    std::set<PluginProjectStateSource> sources;
    std::set<juce::String> refusals;
    for (const auto& file : corpusFiles())
    {
        juce::MemoryBlock chunk;
        file.loadFileAsData (chunk);
        juce::String error;
        if (const auto decoded = decodePluginProjectState (chunk.getData(), chunk.getSize(), error))
            sources.insert (decoded->source);
        else
            refusals.insert (error);
    }

    EXPECT_EQ (sources.size(), static_cast<std::size_t> (ProjectStateRestoreCheck::numSources));
    for (const char* refusal :
         { "The project-state payload size is invalid.", "The project-state payload is corrupt or truncated.",
           "The selected device UID exceeds the project-state limit." })
        EXPECT_EQ (refusals.count (refusal), 1u) << refusal;
}

// The check itself: restores that lose the applied state on a refusal, or keep an old state over
// an accepted chunk, are reported.
TEST (ProjectStateRestoreCheck, ReportsARestoreThatBreaksTheRules)
{
    enum class Fault
    {
        resetsOnRefusal,
        takesOnlyTheFirstRestore
    };

    class Faulty final : public ProjectStateRestoreCheck::Target
    {
    public:
        explicit Faulty (Fault f) : fault (f) {}

        void restore (const void* data, int size) override
        {
            juce::String error;
            const auto decoded = decodePluginProjectState (data, static_cast<std::size_t> (size), error);
            if (fault == Fault::takesOnlyTheFirstRestore && restores++ > 0)
                return;
            applied = decoded.has_value() ? decoded->state : PluginProjectState {};
        }

        juce::MemoryBlock save() override
        {
            juce::MemoryBlock chunk;
            juce::String error;
            encodePluginProjectState (applied, chunk, error);
            return chunk;
        }

    private:
        Fault fault;
        int restores = 0;
        PluginProjectState applied;
    };

    const juce::MemoryBlock garbage ("not a chunk", 11);
    const auto valid = ProjectStateRestoreCheck::validChunksOfEverySchema().at (1);
    const struct
    {
        Fault fault;
        const juce::MemoryBlock& chunk;
        const char* report;
    } cases[] = {
        { Fault::resetsOnRefusal, garbage, "A refused chunk changed the applied state's bytes." },
        { Fault::takesOnlyTheFirstRestore, valid,
          "After an accepted chunk the saved bytes are not the accepted state's chunk." },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.report);
        Faulty target (c.fault);
        EXPECT_EQ (ProjectStateRestoreCheck::run (c.chunk.getData(), c.chunk.getSize(), target),
                   juce::StringArray (c.report));
    }
}

} // namespace
} // namespace corvale

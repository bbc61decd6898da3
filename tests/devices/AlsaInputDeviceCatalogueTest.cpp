/*
 * Checks the ALSA input-device catalogue against a private ALSA configuration. A fixture writes
 * PCM definitions to a temporary asound.conf and points ALSA_CONFIG_PATH at the system file
 * followed by it, restoring the variable afterwards. One test asks isSoundServerClient about each
 * name: chains ending on jack, pulse or pipewire count, even through plug, softvol, named slaves
 * and asym capture sides, while plain, looping, unknown and hw names do not. The other sets a
 * process-wide ALSA error handler, runs a scan, and checks that the handler is still set and still
 * called.
 */
#include "devices/linux/AlsaInputDeviceCatalogue.h"

#include <alsa/asoundlib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>

namespace corvale::detail
{
namespace
{

// A private ALSA configuration after the system's, with PCMs stacked on sound servers in the
// ways a user's configuration does it, and ordinary ones next to them.
class SoundServerClients : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // createTempFile only supplies a unique path; the next line makes it a directory, and
        // TearDown removes it with its contents.
        directory = juce::File::createTempFile ("alsa-config");
        ASSERT_TRUE (directory.createDirectory());
        const auto config = directory.getChildFile ("asound.conf");
        // plain_loop_a and plain_loop_b name each other as slave, so following slaves must end on
        // a cycle and answer false. srv_two_deep reaches jack only through two levels.
        ASSERT_TRUE (config.replaceWithText (R"(
pcm.srv_jack { type jack capture_ports { 0 system:capture_1 } }
pcm.srv_pulse { type pulse }
pcm.srv_pipewire { type pipewire }
pcm.srv_plug_on_jack { type plug slave.pcm "srv_jack" }
pcm.srv_inline { type plug slave { pcm { type pipewire } } }
pcm.srv_two_deep { type softvol slave.pcm "srv_plug_on_jack" control.name "Vol" }
pcm_slave.pulse_slave { pcm "srv_pulse" }
pcm.srv_named_slave { type dsnoop ipc_key 1234 slave "pulse_slave" }
pcm.srv_asym { type asym capture.pcm "srv_pulse" playback.pcm "plain_null" }
pcm.plain_null { type null }
pcm.plain_plug { type plug slave.pcm "plain_null" }
pcm.plain_loop_a { type plug slave.pcm "plain_loop_b" }
pcm.plain_loop_b { type plug slave.pcm "plain_loop_a" }
)"));
        // Whether the variable existed is kept apart from its value, so TearDown can tell unset
        // from empty.
        const char* previous = std::getenv ("ALSA_CONFIG_PATH");
        savedPath = previous != nullptr ? previous : "";
        hadPath = previous != nullptr;
        ::setenv ("ALSA_CONFIG_PATH", ("/usr/share/alsa/alsa.conf:" + config.getFullPathName()).toRawUTF8(), 1);
    }

    void TearDown() override
    {
        // With no earlier value the variable is removed rather than set to an empty string.
        if (hadPath)
            ::setenv ("ALSA_CONFIG_PATH", savedPath.c_str(), 1);
        else
            ::unsetenv ("ALSA_CONFIG_PATH");
        directory.deleteRecursively();
    }

    juce::File directory;
    std::string savedPath;
    bool hadPath = false;
};

TEST_F (SoundServerClients, AreRecognisedFromTheirDefinitionsWithoutOpeningThem)
{
    const struct
    {
        const char* pcm;
        bool serverClient;
    } cases[] = {
        { "srv_jack", true },
        { "srv_pulse", true },
        { "srv_pipewire", true },
        { "srv_plug_on_jack", true },
        { "srv_inline", true },
        { "srv_two_deep", true },
        { "srv_named_slave", true },
        { "srv_asym", true },
        { "plain_null", false },
        { "plain_plug", false },
        { "plain_loop_a", false },
        { "no_such_pcm", false },
        { "hw:CARD=Nope,DEV=0", false },
    };
    for (const auto& c : cases)
        EXPECT_EQ (AlsaInputDeviceCatalogue::isSoundServerClient (c.pcm), c.serverClient) << c.pcm;
}

std::atomic<int> hostHandlerCalls { 0 };

// Matches ALSA's variadic error-handler signature and only counts calls.
void hostErrorHandler (const char*, int, const char*, int, const char*, ...)
{
    hostHandlerCalls.fetch_add (1);
}

// ALSA's error handler belongs to the whole process: a host (or another plug-in) that set one
// still gets ALSA's errors after a scan, including the ones the scan's own probes cause.
TEST_F (SoundServerClients, ScanLeavesTheProcessErrorHandlerAlone)
{
    snd_lib_error_set_handler (&hostErrorHandler);

    AlsaInputDeviceCatalogue catalogue;
    catalogue.scan();
    // Compares ALSA's global handler pointer itself, not a copy kept by the catalogue.
    EXPECT_EQ (snd_lib_error, &hostErrorHandler);

    hostHandlerCalls.store (0);
    snd_pcm_t* pcm = nullptr;
    // An undefined PCM name fails to open and makes ALSA report through whatever handler is
    // installed.
    EXPECT_LT (snd_pcm_open (&pcm, "no_such_pcm", SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK), 0);
    EXPECT_GT (hostHandlerCalls.load(), 0) << "ALSA's errors no longer reach the host's handler";

    // Removes the counting handler so later tests get ALSA's default again.
    snd_lib_error_set_handler (nullptr);
}

} // namespace
} // namespace corvale::detail

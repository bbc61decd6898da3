/*
 * Runs the virtual card for a test. start() finds the card's library, makes a private folder, maps
 * the card's control block there, writes an ALSA configuration naming both, and sets
 * ALSA_CONFIG_PATH last, saving its old value. Every fault, exclusivity and counter method goes
 * through block() to that shared control block and does nothing, or returns zero, while it is
 * unmapped. stop() undoes start in reverse.
 */
#include "support/TestDevice.h"

#include "CardControlBlock.h"
#include "CardSignal.h"

#include <alsa/asoundlib.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace corvale::test
{

namespace
{
constexpr const char* cardLibraryName = "libasound_module_pcm_corvale.so";

bool fileExists (const std::string& path)
{
    struct stat st
    {
    };
    return ::stat (path.c_str(), &st) == 0;
}

void removeDirectory (const std::string& path)
{
    // Without this, a stop before any start would unlink those names directly under the root
    // folder.
    if (path.empty())
        return;
    // Only the files the card and this class are known to create are removed, so rmdir fails and
    // the folder stays if anything else was left in it.
    for (const char* name : { "asound.conf", card::CardControlBlock::fileName,
                              card::CardControlBlock::lockFileName, card::CardControlBlock::impulseLogName })
        ::unlink ((path + "/" + name).c_str());
    ::rmdir (path.c_str());
}
} // namespace

// The library sits in the build tree's tools/ directory; tests, benchmarks and tools run from
// siblings of it, so look upwards from our own executable.
std::string TestDevice::findCardLibrary()
{
    char buffer[PATH_MAX] {};
    const auto length = ::readlink ("/proc/self/exe", buffer, sizeof (buffer) - 1);
    if (length <= 0)
        return {};

    std::string dir (buffer, (size_t) length);
    // Checks up to four ancestors, each in its tools/ and then itself: for /b/tests/x it tries
    // /b/tests/tools/, /b/tests/, then /b/tools/.
    for (int level = 0; level < 4; ++level)
    {
        const auto slash = dir.find_last_of ('/');
        if (slash == std::string::npos)
            break;
        dir.resize (slash);
        for (const auto& candidate :
             { "/tools/" + std::string (cardLibraryName), "/" + std::string (cardLibraryName) })
            if (fileExists (dir + candidate))
                return dir + candidate;
    }
    return {};
}

double TestDevice::toneFrequencyHz (int channel)
{
    // Read from a default CardSignalSettings rather than toneFrequenciesHz, so channels beyond the
    // second have a figure; channel must index toneHz.
    return (double) card::CardSignalSettings {}.toneHz[(std::size_t) channel];
}

TestDevice::TestDevice() = default;

TestDevice::~TestDevice()
{
    // stop() also restores ALSA_CONFIG_PATH, so later tests are not left pointed at a deleted
    // folder.
    stop();
}

bool TestDevice::fail (const std::string& message)
{
    lastError = message;
    // Undoes whatever part of start already happened; savedEnvironment is still empty then, since
    // setenv comes last.
    stop();
    return false;
}

card::CardControlBlock* TestDevice::block() const
{
    return control != nullptr ? control->get() : nullptr;
}

std::vector<std::pair<std::string, std::string>> TestDevice::getEnvironment() const
{
    return { { "ALSA_CONFIG_PATH", alsaConfigPath } };
}

bool TestDevice::start (int sampleRateHz, int periodFrames)
{
    Options chosen;
    chosen.sampleRateHz = sampleRateHz;
    chosen.periodFrames = periodFrames;
    return start (chosen);
}

bool TestDevice::start (const Options& chosen)
{
    // A second start first tears the previous one down, restoring the environment it saved, so the
    // value saved below is the one from before any start.
    stop();
    lastError.clear();

    const auto library = findCardLibrary();
    if (library.empty())
        return fail (std::string (cardLibraryName) + " was not found next to this executable; build the tools first.");

    char pattern[] = "/tmp/corvale-testdevice-XXXXXX";
    // mkdtemp rewrites the X's in place, so pattern now holds the unique path.
    if (::mkdtemp (pattern) == nullptr)
        return fail ("Could not create a private directory: " + std::string (std::strerror (errno)));
    directory = pattern;

    control = std::make_unique<card::CardControlMapping>();
    if (! control->create (directory))
        return fail ("Could not create the card's control channel in " + directory + ".");

    // The system configuration first, so that everything else keeps working, then ours. Each
    // start has a folder of its own, so ALSA sees a new file and reads it again.
    alsaConfigPath = "/usr/share/alsa/alsa.conf:" + directory + "/asound.conf";
    {
        std::ofstream config (directory + "/asound.conf");
        config << "pcm_type.corvale { lib \"" << library << "\" }\n"
               << "pcm." << uid << " {\n"
               << "    type corvale\n"
               << "    rate " << chosen.sampleRateHz << "\n"
               << "    skew_ppm " << chosen.skewPpm << "\n"
               << "    channels " << chosen.channels << "\n"
               << "    format " << chosen.format << "\n"
               << "    access " << chosen.access << "\n"
               << "    period " << chosen.periodFrames << "\n"
               << "    signal " << (chosen.impulses ? "impulses" : "tones") << "\n"
               << "    impulse_interval " << chosen.impulseIntervalFrames << "\n"
               << "    wake_jitter_us " << chosen.wakeJitterMicroseconds << "\n"
               << "    control \"" << directory << "\"\n"
               << "    hint { show on description \"" << description << "\" ioid Input }\n"
               << "}\n";
        // Checked after all the insertions, since a failed write only sets the stream's state.
        if (! config)
            return fail ("Could not write the private ALSA configuration.");
    }

    for (const auto& [name, value] : getEnvironment())
    {
        const char* previous = std::getenv (name.c_str());
        // An unset variable is saved as a single NUL, which no value from getenv can equal, since
        // C strings end at their first NUL.
        savedEnvironment.emplace_back (name, previous != nullptr ? previous : std::string (1, '\0'));
        ::setenv (name.c_str(), value.c_str(), 1);
    }
    return true;
}

void TestDevice::stop()
{
    // release() goes first because it clears exclusive through the block that control.reset()
    // unmaps.
    release();
    control.reset();
    removeDirectory (directory);
    directory.clear();

    for (const auto& [name, value] : savedEnvironment)
    {
        if (value == std::string (1, '\0'))
            ::unsetenv (name.c_str());
        else
            ::setenv (name.c_str(), value.c_str(), 1);
    }
    savedEnvironment.clear();
}

void TestDevice::stall (int milliseconds, bool framesOwed)
{
    if (auto* b = block())
        card::commandStall (*b, milliseconds, framesOwed);
}

void TestDevice::loseFrames (int frames)
{
    if (auto* b = block())
        card::commandLoss (*b, frames);
}

void TestDevice::setSkewPpm (double ppm)
{
    if (auto* b = block())
        card::commandSkew (*b, ppm);
}

void TestDevice::mute (bool silent)
{
    if (auto* b = block())
        b->muted.store (silent ? 1 : 0);
}

void TestDevice::unplug()
{
    if (auto* b = block())
        b->failureCode.store (-ENODEV);
}

void TestDevice::failWithIoError()
{
    if (auto* b = block())
        b->failureCode.store (-EIO);
}

void TestDevice::clearFaults()
{
    if (auto* b = block())
    {
        // Nothing else is written, so a skew from setSkewPpm and the exclusive flag keep their
        // values.
        b->failureCode.store (0);
        b->muted.store (0);
    }
}

bool TestDevice::occupy()
{
    auto* b = block();
    if (b == nullptr)
        return false;
    release();
    b->exclusive.store (1);
    // Non-blocking, so a card another opener holds refuses at once instead of waiting; a failed
    // open clears exclusive again so nobody is refused by a holder that does not exist.
    if (snd_pcm_open (&occupied, uid, SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK) < 0)
    {
        occupied = nullptr;
        b->exclusive.store (0);
        return false;
    }
    return true;
}

void TestDevice::release()
{
    if (occupied != nullptr)
        snd_pcm_close (occupied);
    occupied = nullptr;
    // Clears exclusive even when nothing was occupied, so release() also ends
    // admitOneOpener(true).
    if (auto* b = block())
        b->exclusive.store (0);
}

void TestDevice::admitOneOpener (bool one)
{
    if (auto* b = block())
        b->exclusive.store (one ? 1 : 0);
}

std::uint64_t TestDevice::getOverrunCount() const
{
    const auto* b = block();
    return b != nullptr ? b->overruns.load() : 0;
}

int TestDevice::getOpenStreamCount() const
{
    const auto* b = block();
    return b != nullptr ? b->openPcms.load() : 0;
}

std::uint64_t TestDevice::getBusyRefusalCount() const
{
    const auto* b = block();
    return b != nullptr ? b->busyRefusals.load() : 0;
}

double TestDevice::getLongestWakeDelayMilliseconds() const
{
    const auto* b = block();
    // The card keeps microseconds: 3300 becomes 3.3 ms.
    return b != nullptr ? (double) b->longestWakeDelayMicroseconds.load() / 1000.0 : 0.0;
}

void TestDevice::resetLongestWakeDelay()
{
    if (auto* b = block())
        b->longestWakeDelayMicroseconds.store (0);
}

std::vector<TestDevice::Impulse> TestDevice::readImpulses() const
{
    std::vector<Impulse> impulses;
    std::ifstream in (directory + "/" + card::CardControlBlock::impulseLogName);
    Impulse impulse;
    // Reads whitespace-separated pairs until the first that does not parse; a missing log gives an
    // empty list.
    while (in >> impulse.frameIndex >> impulse.monotonicNs)
        impulses.push_back (impulse);
    return impulses;
}

} // namespace corvale::test

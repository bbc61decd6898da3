#include "devices/linux/AlsaCaptureAudioIODevice.h"

#if defined(__linux__)

#include "devices/InputDeviceRemovalListener.h"
#include "devices/PhysicalFormatRules.h"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <system_error>
#include <time.h>
#include <unistd.h>

namespace corvale::detail
{

namespace
{
// The device's buffer: at least four periods and at least 50 ms. A capture buffer costs no
// latency (each period is read as soon as it completes, and its stamp counts the frames
// waiting behind it); it is only how long the capture thread may be held up before the
// device overruns and a whole buffer is lost. Four 128-frame periods lasted 10.7 ms, less than
// a busy machine keeps a thread without real-time scheduling waiting.
constexpr unsigned int preferredPeriods = 4;
constexpr double slackSeconds = 0.05;
constexpr int pollTimeoutMs = 1000;
constexpr int capturePriority = 70;

struct Format
{
    snd_pcm_format_t format;
    int bitDepth;
};

// Little-endian only: the machines this runs on are.
constexpr Format formatsToTry[] = { { SND_PCM_FORMAT_FLOAT_LE, 32 },
                                    { SND_PCM_FORMAT_S32_LE, 32 },
                                    { SND_PCM_FORMAT_S24_3LE, 24 },
                                    { SND_PCM_FORMAT_S24_LE, 24 },
                                    { SND_PCM_FORMAT_S16_LE, 16 } };

int bytesPerSample (snd_pcm_format_t format)
{
    switch (format)
    {
    case SND_PCM_FORMAT_S24_3LE:
        return 3;
    case SND_PCM_FORMAT_S16_LE:
        return 2;
    default:
        return 4;
    }
}

} // namespace

float AlsaCaptureAudioIODevice::decodeSample (const unsigned char* p, int sampleFormatCode) noexcept
{
    const auto format = (snd_pcm_format_t) sampleFormatCode;
    switch (format)
    {
    case SND_PCM_FORMAT_FLOAT_LE:
    {
        float value;
        std::memcpy (&value, p, sizeof (value));
        return value;
    }
    case SND_PCM_FORMAT_S32_LE:
    {
        std::int32_t value;
        std::memcpy (&value, p, sizeof (value));
        return (float) ((double) value / 2147483648.0);
    }
    case SND_PCM_FORMAT_S24_3LE:
    {
        const auto value = (std::int32_t) ((std::uint32_t) p[0] << 8 | (std::uint32_t) p[1] << 16 | (std::uint32_t) p[2] << 24);
        return (float) ((double) value / 2147483648.0);
    }
    case SND_PCM_FORMAT_S24_LE:
    {
        std::int32_t value;
        std::memcpy (&value, p, sizeof (value));
        value = (std::int32_t) ((std::uint32_t) value << 8) >> 8; // lower 24 bits, sign-extended
        return (float) value / 8388608.0f;
    }
    case SND_PCM_FORMAT_S16_LE:
    {
        std::int16_t value;
        std::memcpy (&value, p, sizeof (value));
        return (float) value / 32768.0f;
    }
    default:
        return 0.0f;
    }
}

namespace
{
juce::String openError (int error, const juce::String& pcmName)
{
    if (error == -EBUSY)
        return "The device \"" + pcmName + "\" is busy (another application is using it).";
    if (error == -ENOENT || error == -ENODEV)
        return "The device \"" + pcmName + "\" is not available.";
    return "Could not open input device \"" + pcmName + "\": " + juce::String (snd_strerror (error)) + " ("
         + juce::String (error) + ")";
}
} // namespace

AlsaCaptureAudioIODevice::AlsaCaptureAudioIODevice (const CoreAudioInputDeviceRecord& record, const juce::String& name,
                                                    bool preferNonInterleaved)
    : juce::AudioIODevice (name, "ALSA"),
      pcmName (record.uid),
      channelNames (record.inputChannelNames),
      sampleRates (record.availableSampleRates),
      bufferSizes (record.availableBufferSizes),
      preferredBufferSize (record.bufferFrameSize),
      preferredSampleRate (record.nominalSampleRate),
      nonInterleavedFirst (preferNonInterleaved)
{
}

AlsaCaptureAudioIODevice::~AlsaCaptureAudioIODevice()
{
    close();
}

juce::Array<double> AlsaCaptureAudioIODevice::getAvailableSampleRates()
{
    juce::Array<double> rates;
    for (auto rate : sampleRates)
        rates.add (rate);
    return rates;
}

juce::Array<int> AlsaCaptureAudioIODevice::getAvailableBufferSizes()
{
    juce::Array<int> sizes;
    for (auto size : bufferSizes)
        sizes.add ((int) size);
    return sizes;
}

int AlsaCaptureAudioIODevice::getDefaultBufferSize()
{
    if (preferredBufferSize > 0)
        return preferredBufferSize;
    return bufferSizes.empty() ? 512 : (int) bufferSizes.front();
}

juce::String AlsaCaptureAudioIODevice::open (const juce::BigInteger& inputChannels, const juce::BigInteger&,
                                             double sampleRate, int bufferSizeSamples)
{
    close();
    lastError.clear();
    failed.store (false);
    removed.store (false);
    pcmWasRemoved = false;
    xruns.store (0);

    activeInputs.clear();
    for (int channel = 0; channel < channelNames.size(); ++channel)
        if (inputChannels[channel])
            activeInputs.setBit (channel);
    if (activeInputs.isZero())
        return lastError = "No input channels were requested.";

    if (sampleRate <= 0.0)
        sampleRate = preferredSampleRate > 0.0 ? preferredSampleRate : 48000.0;
    if (bufferSizeSamples <= 0)
        bufferSizeSamples = getDefaultBufferSize();

    const auto opened = snd_pcm_open (&pcm, pcmName.toRawUTF8(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
    if (opened < 0)
    {
        pcm = nullptr;
        return lastError = openError (opened, pcmName);
    }

    lastError = configure ((unsigned int) std::lround (sampleRate), activeInputs.getHighestBit() + 1, bufferSizeSamples);
    if (lastError.isEmpty())
    {
        wakeFd = ::eventfd (0, EFD_NONBLOCK | EFD_CLOEXEC);
        const auto count = snd_pcm_poll_descriptors_count (pcm);
        if (wakeFd < 0 || count <= 0)
            lastError = "Could not prepare to wait for the device.";
        else
        {
            pollDescriptors.assign ((size_t) count + 1, pollfd {});
            if (snd_pcm_poll_descriptors (pcm, pollDescriptors.data(), (unsigned int) count) != count)
                lastError = "Could not prepare to wait for the device.";
            pollDescriptors.back() = { wakeFd, POLLIN, 0 };
        }
    }

    if (lastError.isNotEmpty())
    {
        const auto error = lastError;
        close();
        return lastError = error;
    }

    currentRate = sampleRate;
    interleaved.assign ((size_t) (frameBytes * periodFrames), 0);
    channelPointers.assign ((size_t) pcmChannels, nullptr);
    planar.setSize (pcmChannels, periodFrames);
    callbackInputs.clear();
    activeChannelIndices.clear();
    for (int channel = 0; channel <= activeInputs.getHighestBit(); ++channel)
        if (activeInputs[channel])
        {
            callbackInputs.push_back (planar.getReadPointer (channel));
            activeChannelIndices.push_back (channel);
        }
    filledFrames = 0;

    threadShouldExit.store (false);
    try
    {
        thread = std::thread ([this] { run(); });
    }
    catch (const std::system_error&)
    {
        close();
        return lastError = "Could not start the capture thread.";
    }
    return {};
}

juce::String AlsaCaptureAudioIODevice::chooseAccessAndFormat (snd_pcm_t* pcm, snd_pcm_hw_params_t* hw,
                                                              bool preferNonInterleaved, AccessAndFormat& chosen)
{
    // Some interfaces offer only non-interleaved access.
    const snd_pcm_access_t first =
        preferNonInterleaved ? SND_PCM_ACCESS_RW_NONINTERLEAVED : SND_PCM_ACCESS_RW_INTERLEAVED;
    const snd_pcm_access_t second =
        preferNonInterleaved ? SND_PCM_ACCESS_RW_INTERLEAVED : SND_PCM_ACCESS_RW_NONINTERLEAVED;
    if (snd_pcm_hw_params_set_access (pcm, hw, first) >= 0)
        chosen.nonInterleaved = first == SND_PCM_ACCESS_RW_NONINTERLEAVED;
    else if (snd_pcm_hw_params_set_access (pcm, hw, second) >= 0)
        chosen.nonInterleaved = second == SND_PCM_ACCESS_RW_NONINTERLEAVED;
    else
        return "The device offers no read access.";

    for (const auto& candidate : formatsToTry)
        if (snd_pcm_hw_params_set_format (pcm, hw, candidate.format) >= 0)
        {
            chosen.sampleFormat = (int) candidate.format;
            chosen.bitDepth = candidate.bitDepth;
            return {};
        }
    return "The device offers no sample format this device layer reads.";
}

juce::String AlsaCaptureAudioIODevice::configure (unsigned int rate, int channelsToOpen, int bufferSizeSamples)
{
    snd_pcm_hw_params_t* hw = nullptr;
    snd_pcm_hw_params_alloca (&hw);

    if (snd_pcm_hw_params_any (pcm, hw) < 0)
        return "The device offers no configuration.";
    AccessAndFormat chosen;
    if (auto error = chooseAccessAndFormat (pcm, hw, nonInterleavedFirst, chosen); error.isNotEmpty())
        return error;
    nonInterleaved = chosen.nonInterleaved;

    // A device may insist on more channels than were asked for: open those and hand on
    // only the requested ones.
    unsigned int channels = (unsigned int) channelsToOpen, minimum = 0, maximum = 0;
    if (snd_pcm_hw_params_get_channels_min (hw, &minimum) >= 0)
        channels = std::max (channels, minimum);
    if (snd_pcm_hw_params_get_channels_max (hw, &maximum) < 0)
        maximum = channels;
    while (channels < maximum && snd_pcm_hw_params_test_channels (pcm, hw, channels) < 0)
        ++channels; // some devices open only certain counts (even ones, say)
    if (snd_pcm_hw_params_set_channels (pcm, hw, channels) < 0)
        return "The device cannot open " + juce::String (channelsToOpen) + " input channel(s).";

    unsigned int actualRate = rate;
    if (snd_pcm_hw_params_set_rate_near (pcm, hw, &actualRate, nullptr) < 0
        || ! sampleRateMatches ((double) actualRate, (double) rate))
        return "The device cannot run at " + juce::String (rate) + " Hz.";

    snd_pcm_uframes_t period = (snd_pcm_uframes_t) bufferSizeSamples;
    int dir = 0;
    if (snd_pcm_hw_params_set_period_size_near (pcm, hw, &period, &dir) < 0)
        return "The device cannot use a buffer of " + juce::String (bufferSizeSamples) + " frames.";
    unsigned int periods = std::max (preferredPeriods,
                                     (unsigned int) std::ceil (slackSeconds * (double) rate / (double) period));
    dir = 0;
    snd_pcm_hw_params_set_periods_near (pcm, hw, &periods, &dir);
    if (const auto error = snd_pcm_hw_params (pcm, hw); error < 0)
        return "The device refused its configuration: " + juce::String (snd_strerror (error));

    snd_pcm_uframes_t actualPeriod = 0;
    dir = 0;
    snd_pcm_hw_params_get_period_size (hw, &actualPeriod, &dir);

    snd_pcm_sw_params_t* sw = nullptr;
    snd_pcm_sw_params_alloca (&sw);
    if (snd_pcm_sw_params_current (pcm, sw) < 0 || snd_pcm_sw_params_set_avail_min (pcm, sw, actualPeriod) < 0
        || snd_pcm_sw_params (pcm, sw) < 0)
        return "The device refused its wake-up setting.";

    sampleFormat = chosen.sampleFormat;
    bitDepth = chosen.bitDepth;
    pcmChannels = (int) channels;
    frameBytes = bytesPerSample ((snd_pcm_format_t) chosen.sampleFormat) * pcmChannels;
    periodFrames = (int) actualPeriod;
    return {};
}

void AlsaCaptureAudioIODevice::close()
{
    stop();

    if (thread.joinable())
    {
        threadShouldExit.store (true);
        wake();
        thread.join();
    }

    if (pcm != nullptr)
    {
        snd_pcm_drop (pcm);
        snd_pcm_close (pcm);
        pcm = nullptr;
    }

    if (wakeFd >= 0)
    {
        ::close (wakeFd);
        wakeFd = -1;
    }

    pollDescriptors.clear();
    activeInputs.clear();
    periodFrames = 0;
    currentRate = 0.0;
}

void AlsaCaptureAudioIODevice::start (juce::AudioIODeviceCallback* newCallback)
{
    if (pcm == nullptr || newCallback == currentCallback)
        return;

    stop();
    if (newCallback == nullptr)
        return;

    newCallback->audioDeviceAboutToStart (this);
    bool alreadyFailed = false;
    {
        // The capture thread reports its failure under this lock: either it sees the new
        // callback, or the failure is seen here.
        const std::lock_guard<std::mutex> lock (callbackMutex);
        callback = newCallback;
        alreadyFailed = failed.load();
    }
    currentCallback = newCallback;
    if (alreadyFailed)
        reportFailure (*newCallback);
}

void AlsaCaptureAudioIODevice::stop()
{
    auto* previous = currentCallback;
    if (previous == nullptr)
        return;

    {
        // Waits for a callback in progress; none starts after this.
        const std::lock_guard<std::mutex> lock (callbackMutex);
        callback = nullptr;
    }
    currentCallback = nullptr;
    previous->audioDeviceStopped();
}

void AlsaCaptureAudioIODevice::wake()
{
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write (wakeFd, &one, sizeof (one));
}

// The capture thread: waits on the device and on the wake-up descriptor, never blocks
// anywhere else, and ends when told to or when the device fails for good.
void AlsaCaptureAudioIODevice::run()
{
    sched_param parameters {};
    parameters.sched_priority = std::min (capturePriority, sched_get_priority_max (SCHED_FIFO));
    pthread_setschedparam (pthread_self(), SCHED_FIFO, &parameters); // refused without the right: fine

    const auto descriptorCount = (unsigned int) pollDescriptors.size() - 1;
    const auto start = snd_pcm_start (pcm);
    bool healthy = start >= 0 || recover (start);
    int wakesWithoutData = 0;

    while (healthy && ! threadShouldExit.load())
    {
        const auto ready = ::poll (pollDescriptors.data(), pollDescriptors.size(), pollTimeoutMs);
        if (threadShouldExit.load())
            break;
        if (ready < 0)
        {
            healthy = errno == EINTR;
            continue;
        }
        if (ready == 0)
            continue; // a stalled device: whoever watches the callbacks decides

        unsigned short events = 0;
        if (snd_pcm_poll_descriptors_revents (pcm, pollDescriptors.data(), descriptorCount, &events) < 0)
        {
            healthy = false;
            break;
        }
        if (events == 0)
            continue;

        const auto before = filledFrames;
        const auto periodsBefore = periodsDelivered;
        healthy = readAvailable(); // also when only an error or hang-up is flagged: the read says which
        if (! healthy || filledFrames != before || periodsDelivered != periodsBefore)
        {
            wakesWithoutData = 0;
            continue;
        }

        healthy = checkState();

        // A descriptor that keeps reporting without data (a plug-in PCM whose backend went
        // away) would spin this loop: back off, still wakeable.
        if (++wakesWithoutData > 100)
            ::poll (&pollDescriptors.back(), 1, 10);
    }

    if (! healthy)
    {
        // Not the per-period path: waiting here for a start() or stop() in progress is fine,
        // and start() looks at the flag under the same lock.
        removed.store (pcmWasRemoved || snd_pcm_state (pcm) == SND_PCM_STATE_DISCONNECTED);
        const std::lock_guard<std::mutex> lock (callbackMutex);
        failed.store (true);
        if (callback != nullptr)
            reportFailure (*callback);
    }
}

// A device the driver says is gone (unplugged) is a confirmed loss, and a callback that can
// hear that hears it before the error, so that nothing downstream has to guess why it stopped.
void AlsaCaptureAudioIODevice::reportFailure (juce::AudioIODeviceCallback& target)
{
    if (removed.load())
        if (auto* listener = dynamic_cast<InputDeviceRemovalListener*> (&target))
            listener->inputDeviceRemoved();
    target.audioDeviceError (failureMessage);
}

// Woken with nothing to read: what state the PCM is in decides whether to go on.
bool AlsaCaptureAudioIODevice::checkState()
{
    switch (snd_pcm_state (pcm))
    {
    case SND_PCM_STATE_XRUN:
        return recover (-EPIPE);
    case SND_PCM_STATE_SUSPENDED:
        return recover (-ESTRPIPE);
    case SND_PCM_STATE_PREPARED:
        return snd_pcm_start (pcm) >= 0;
    case SND_PCM_STATE_RUNNING:
    case SND_PCM_STATE_DRAINING:
    case SND_PCM_STATE_PAUSED:
        return true;
    default:
        return false; // disconnected, or no longer set up
    }
}

bool AlsaCaptureAudioIODevice::readAvailable()
{
    for (;;)
    {
        // Whole periods only, so that each period's stamp is the cycle that completed it.
        const auto wanted = (snd_pcm_uframes_t) (periodFrames - filledFrames);
        const auto available = snd_pcm_avail_update (pcm);
        if (available < 0)
            return recover ((long) available);
        if ((snd_pcm_uframes_t) available < wanted)
            return true;

        snd_pcm_sframes_t got = 0;
        if (nonInterleaved)
        {
            const auto sampleBytes = frameBytes / pcmChannels;
            for (int channel = 0; channel < pcmChannels; ++channel)
                channelPointers[(size_t) channel] =
                    interleaved.data() + (size_t) ((channel * periodFrames + filledFrames) * sampleBytes);
            got = snd_pcm_readn (pcm, channelPointers.data(), wanted);
        }
        else
            got = snd_pcm_readi (pcm, interleaved.data() + (size_t) (filledFrames * frameBytes), wanted);
        if (got == -EAGAIN || got == 0)
            return true;
        if (got < 0)
            return recover ((long) got);

        filledFrames += (int) got;
        if (filledFrames == periodFrames)
        {
            // The period's last frame came in as many frames ago as are already waiting
            // behind it (several periods wait when this thread woke late).
            timespec now {};
            ::clock_gettime (CLOCK_MONOTONIC, &now);
            auto stamp = (std::uint64_t) now.tv_sec * 1000000000u + (std::uint64_t) now.tv_nsec;
            const auto behind = snd_pcm_avail_update (pcm);
            if (behind > 0 && currentRate > 0.0)
                stamp -= std::min (stamp, (std::uint64_t) ((double) behind * 1.0e9 / currentRate));

            deliverPeriod (stamp);
            filledFrames = 0;
        }
    }
}

bool AlsaCaptureAudioIODevice::recover (long error)
{
    filledFrames = 0;

    if (error == -EINTR || error == -EAGAIN)
        return true;

    if (error == -EPIPE) // overrun: the device wrapped before we read
    {
        xruns.fetch_add (1, std::memory_order_relaxed);
        return snd_pcm_prepare (pcm) >= 0 && snd_pcm_start (pcm) >= 0;
    }

    if (error == -ESTRPIPE) // suspended
    {
        int resumed = -EAGAIN;
        while (! threadShouldExit.load() && (resumed = snd_pcm_resume (pcm)) == -EAGAIN)
            ::poll (&pollDescriptors.back(), 1, 10);
        if (threadShouldExit.load())
            return true; // closing anyway

        // A resume puts the PCM back in the state it had; anything but running or prepared
        // (an overrun before the suspend, or no resume support) needs preparing again.
        auto state = snd_pcm_state (pcm);
        if (resumed < 0 || (state != SND_PCM_STATE_RUNNING && state != SND_PCM_STATE_PREPARED))
        {
            if (snd_pcm_prepare (pcm) < 0)
                return false;
            state = SND_PCM_STATE_PREPARED;
        }
        return state == SND_PCM_STATE_RUNNING || snd_pcm_start (pcm) >= 0;
    }

    pcmWasRemoved = error == -ENODEV;
    return false; // gone (-ENODEV), broken (-EIO, -EBADFD): nothing to retry
}

void AlsaCaptureAudioIODevice::deliverPeriod (std::uint64_t stamp)
{
    ++periodsDelivered;

    std::unique_lock<std::mutex> lock (callbackMutex, std::try_to_lock);
    if (! lock.owns_lock() || callback == nullptr)
        return; // being started or stopped: this period is not wanted

    const auto format = sampleFormat;
    const auto sampleBytes = frameBytes / pcmChannels;
    const auto* bytes = reinterpret_cast<const unsigned char*> (interleaved.data());
    for (const auto channel : activeChannelIndices)
    {
        auto* out = planar.getWritePointer (channel);
        const auto* in = bytes + (nonInterleaved ? channel * periodFrames * sampleBytes : channel * sampleBytes);
        const auto stride = nonInterleaved ? sampleBytes : frameBytes;
        for (int frame = 0; frame < periodFrames; ++frame, in += stride)
            out[frame] = decodeSample (in, format);
    }

    juce::AudioIODeviceCallbackContext context;
    context.hostTimeNs = &stamp;
    callback->audioDeviceIOCallbackWithContext (callbackInputs.data(), (int) callbackInputs.size(), nullptr, 0,
                                                periodFrames, context);
}

} // namespace corvale::detail

#endif

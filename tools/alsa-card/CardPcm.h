#pragma once

#include "CardClock.h"
#include "CardControlBlock.h"
#include "CardSettings.h"
#include "CardSignal.h"

#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>

#include <cstdint>

namespace corvale::card
{

// One open capture PCM of the virtual sound card, behind libasound's ioplug interface.
//
// It behaves as a hardware driver does: the pointer is the clock's (elapsed monotonic time x
// rate x (1 + skew)); a reader that is late finds the frames waiting, and only a buffer that
// fills up loses any, which is reported as an overrun (-EPIPE, state XRUN). Its poll descriptor
// is a timerfd armed for the next period boundary (plus the configured wake-up jitter), so a
// poller wakes as it would on a period interrupt. Faults come from the control block: a failure
// code fails every call from then on (-ENODEV also marks the PCM disconnected), stalls and lost
// frames shape the pointer, and a new skew changes the crystal mid-stream.
class CardPcm
{
public:
    // Opens the card or returns a negative errno (-EBUSY when an exclusive holder has it).
    static int open (snd_pcm_t** pcm, const char* name, snd_config_t* conf, snd_pcm_stream_t stream,
                     int mode);

private:
    explicit CardPcm (const CardSettings& settings);
    ~CardPcm();

    int create (const char* name, int mode);
    int takeOpenLock();
    int setConstraints();

    // The ioplug callbacks, each with its CardPcm in io->private_data.
    static int onStart (snd_pcm_ioplug_t* io);
    static int onStop (snd_pcm_ioplug_t* io);
    static snd_pcm_sframes_t onPointer (snd_pcm_ioplug_t* io);
    static snd_pcm_sframes_t onTransfer (snd_pcm_ioplug_t* io, const snd_pcm_channel_area_t* areas,
                                         snd_pcm_uframes_t offset, snd_pcm_uframes_t size);
    static int onClose (snd_pcm_ioplug_t* io);
    static int onHwParams (snd_pcm_ioplug_t* io, snd_pcm_hw_params_t* params);
    static int onSwParams (snd_pcm_ioplug_t* io, snd_pcm_sw_params_t* params);
    static int onPrepare (snd_pcm_ioplug_t* io);
    static int onPollRevents (snd_pcm_ioplug_t* io, struct pollfd* descriptors, unsigned int count,
                              unsigned short* events);

    static CardPcm& of (snd_pcm_ioplug_t* io) { return *static_cast<CardPcm*> (io->private_data); }

    // 0, or the error every call gives now (the PCM is marked disconnected on -ENODEV).
    int failure();
    // Brings the clock up to now: the control block's new commands first, then the pointer.
    // Returns the frames waiting, or -EPIPE when the buffer overflowed.
    std::int64_t update();
    void applyCommands (std::int64_t nowNs);
    void logImpulsesUpTo (std::int64_t nowNs);
    void armWakeUp (std::int64_t atNs);
    void armWakeUpAtNextPeriod (std::int64_t nowNs);
    void noteWakeDelay (std::int64_t nowNs);
    std::int64_t jitterNs();

    snd_pcm_ioplug_t io {};
    snd_pcm_ioplug_callback_t callbacks {};
    CardSettings settings;
    CardSignal signal;
    CardClock clock;
    CardControlMapping control;
    int timerFd = -1, lockFd = -1, impulseLogFd = -1;
    bool running = false, overrun = false;

    std::uint64_t consumed = 0; // frames read since the stream started
    std::uint64_t availMin = 1;
    std::uint64_t nextImpulse = 0;
    std::uint64_t random = 0x9e3779b97f4a7c15ull;
    std::int64_t skewPartsPerBillion = 0;
    std::int64_t wakeArmedForNs = 0; // the period boundary the timer was last set for; 0 for an immediate wake
    // The control block's sequence numbers this PCM has acted on.
    std::uint64_t stallSeen = 0, lossSeen = 0, skewSeen = 0;
};

} // namespace corvale::card

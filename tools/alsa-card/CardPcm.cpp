/*
 * Implements a capture-only ALSA ioplug PCM that simulates a sound card. open parses the
 * configuration and builds a CardPcm; create attaches the control block, the open lock, the
 * impulse log and a timerfd, and registers the callbacks, after which setConstraints fixes the
 * hardware parameters. Once started, every pointer and poll call goes through update, which logs
 * impulses, applies new control commands to the CardClock and compares the ring position with
 * consumed to find overruns. onTransfer synthesises each frame from its signal index, and the
 * timerfd is armed at absolute times to wake pollers. A failure code in the control block makes
 * start, prepare, transfer, hw_params and poll fail.
 */
#include "CardPcm.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <new>
#include <poll.h>
#include <sys/file.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

namespace corvale::card
{

namespace
{
// A buffer holds between 2 and 32 periods.
constexpr unsigned int fewestPeriods = 2, mostPeriods = 32;
constexpr std::int64_t nanosecondsPerMicrosecond = 1000, nanosecondsPerMillisecond = 1000000;

std::int64_t monotonicNow()
{
    timespec now {};
    ::clock_gettime (CLOCK_MONOTONIC, &now);
    // These are nanoseconds on the same clock as the timerfd, which is also the clock CardClock
    // works in.
    return (std::int64_t) now.tv_sec * 1000000000 + now.tv_nsec;
}
} // namespace

CardPcm::CardPcm (const CardSettings& cardSettings)
    : settings (cardSettings), signal (cardSettings.signal),
      skewPartsPerBillion (cardSettings.skewPartsPerBillion)
{
    // Time and process id are mixed into the seed, so PCMs opened at different moments or in
    // different processes draw different jitter.
    random ^= (std::uint64_t) monotonicNow() ^ ((std::uint64_t)::getpid() << 32);
}

CardPcm::~CardPcm()
{
    // Only a PCM that holds the lock was counted in openPcms, so only that one gives its count
    // back.
    if (control.get() != nullptr && lockFd >= 0)
        control.get()->openPcms.fetch_sub (1);
    for (int fd : { timerFd, lockFd, impulseLogFd })
        if (fd >= 0)
            ::close (fd);
}

int CardPcm::open (snd_pcm_t** pcm, const char* name, snd_config_t* conf, snd_pcm_stream_t stream, int mode)
{
    if (stream != SND_PCM_STREAM_CAPTURE)
        return -EINVAL; // a capture-only interface

    CardSettings settings;
    std::string error;
    if (const auto parsed = settings.parse (conf, error); parsed < 0)
    {
        SNDERR ("corvale: %s", error.c_str());
        return parsed;
    }

    // The allocation does not throw, so a failure reaches the caller as -ENOMEM.
    auto* card = new (std::nothrow) CardPcm (settings);
    if (card == nullptr)
        return -ENOMEM;
    if (const auto created = card->create (name, mode); created < 0)
    {
        // At this point no PCM owns the card yet, so it is deleted here.
        delete card;
        return created;
    }

    // From here on the PCM owns the card: closing it deletes the card.
    if (const auto constrained = card->setConstraints(); constrained < 0)
    {
        // Deleting the ioplug closes the PCM, and onClose then deletes the card, so the card must
        // not be deleted again here.
        snd_pcm_ioplug_delete (&card->io);
        return constrained;
    }
    *pcm = card->io.pcm;
    return 0;
}

int CardPcm::create (const char* name, int mode)
{
    // Without a control folder the card runs with no commands, lock or impulse log; control.get()
    // stays null, and every user checks for that.
    if (! settings.controlFolder.empty())
    {
        // A card whose control channel is gone is a card that is not there.
        if (! control.open (settings.controlFolder))
            return -ENODEV;
        if (control.get()->failureCode.load() == -ENODEV)
            return -ENODEV;
        if (const auto locked = takeOpenLock(); locked < 0)
            return locked;
        // The count goes up only after the lock is held, which matches the condition in the
        // destructor.
        control.get()->openPcms.fetch_add (1);

        // If this open fails, impulseLogFd stays -1 and logImpulsesUpTo does nothing.
        if (settings.signal.impulses)
            impulseLogFd = ::open ((settings.controlFolder + "/" + CardControlBlock::impulseLogName).c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    }

    // The timer is non-blocking, so onPollRevents can read the expiration count even when the
    // timer has not fired.
    timerFd = ::timerfd_create (CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (timerFd < 0)
        return -errno;

    callbacks.start = &CardPcm::onStart;
    callbacks.stop = &CardPcm::onStop;
    callbacks.pointer = &CardPcm::onPointer;
    callbacks.transfer = &CardPcm::onTransfer;
    callbacks.close = &CardPcm::onClose;
    callbacks.hw_params = &CardPcm::onHwParams;
    callbacks.sw_params = &CardPcm::onSwParams;
    callbacks.prepare = &CardPcm::onPrepare;
    callbacks.poll_revents = &CardPcm::onPollRevents;

    io.version = SND_PCM_IOPLUG_VERSION;
    io.name = "Corvale virtual sound card";
    io.callback = &callbacks;
    io.private_data = this;
    // libasound polls the timerfd, and onPollRevents turns each expiry into poll events.
    io.poll_fd = timerFd;
    io.poll_events = POLLIN;
    io.flags = SND_PCM_IOPLUG_FLAG_MONOTONIC;
    return snd_pcm_ioplug_create (&io, name, SND_PCM_STREAM_CAPTURE, mode);
}

// Every opener holds the card's lock file shared; in exclusive mode an opener wants it alone,
// so it is refused while anyone else holds it, and anyone else is refused while it does.
int CardPcm::takeOpenLock()
{
    lockFd = ::open ((settings.controlFolder + "/" + CardControlBlock::lockFileName).c_str(),
                     O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lockFd < 0)
        return -errno;
    // The exclusive flag is read on every open; LOCK_NB makes a conflict fail at once instead of
    // waiting.
    const int operation = control.get()->exclusive.load() != 0 ? LOCK_EX : LOCK_SH;
    if (::flock (lockFd, operation | LOCK_NB) == 0)
        return 0;
    ::close (lockFd);
    lockFd = -1;
    control.get()->busyRefusals.fetch_add (1);
    return -EBUSY;
}

int CardPcm::setConstraints()
{
    unsigned int accesses[2] {}, accessCount = 0;
    if (settings.interleaved)
        accesses[accessCount++] = SND_PCM_ACCESS_RW_INTERLEAVED;
    if (settings.nonInterleaved)
        accesses[accessCount++] = SND_PCM_ACCESS_RW_NONINTERLEAVED;
    const auto format = (unsigned int) settings.format;
    const auto channels = (unsigned int) settings.signal.channels;
    const auto rate = settings.signal.rateHz;
    // For example, 128 frames × 2 channels × 16 bits / 8 gives 512 bytes. The period is fixed at
    // that size, and the buffer may hold 1024 to 16384 bytes.
    const auto periodBytes =
        settings.periodFrames * channels * (unsigned int) snd_pcm_format_physical_width (settings.format) / 8;

    int error = 0;
    // Every constraint is applied even after one fails; the smallest result is kept, so any
    // negative errno wins over 0.
    for (const auto result :
         { snd_pcm_ioplug_set_param_list (&io, SND_PCM_IOPLUG_HW_ACCESS, accessCount, accesses),
           snd_pcm_ioplug_set_param_list (&io, SND_PCM_IOPLUG_HW_FORMAT, 1, &format),
           snd_pcm_ioplug_set_param_minmax (&io, SND_PCM_IOPLUG_HW_CHANNELS, channels, channels),
           snd_pcm_ioplug_set_param_minmax (&io, SND_PCM_IOPLUG_HW_RATE, rate, rate),
           snd_pcm_ioplug_set_param_minmax (&io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, periodBytes, periodBytes),
           snd_pcm_ioplug_set_param_minmax (&io, SND_PCM_IOPLUG_HW_PERIODS, fewestPeriods, mostPeriods),
           snd_pcm_ioplug_set_param_minmax (&io, SND_PCM_IOPLUG_HW_BUFFER_BYTES, periodBytes * fewestPeriods,
                                            periodBytes * mostPeriods) })
        error = std::min (error, result);
    return error;
}

int CardPcm::failure()
{
    const auto* block = control.get();
    const auto code = block != nullptr ? block->failureCode.load (std::memory_order_relaxed) : 0;
    // Only -ENODEV marks the PCM disconnected; other codes make calls fail without changing the
    // state.
    if (code == -ENODEV)
        snd_pcm_ioplug_set_state (&io, SND_PCM_STATE_DISCONNECTED);
    return code;
}

std::int64_t CardPcm::jitterNs()
{
    const auto microseconds = settings.wakeJitterMicroseconds;
    if (microseconds <= 0)
        return 0;
    // An xorshift step with shifts 13, 7 and 17. The modulo keeps the jitter in [0, µs × 1000);
    // for example, 200 µs gives 0 to 199999 ns.
    random ^= random << 13;
    random ^= random >> 7;
    random ^= random << 17;
    return (std::int64_t) (random % (std::uint64_t) (microseconds * nanosecondsPerMicrosecond));
}

void CardPcm::armWakeUp (std::int64_t atNs)
{
    itimerspec when {};
    atNs = std::max<std::int64_t> (atNs, 1); // zero would disarm; any past time fires at once
    wakeArmedForNs = 0;                      // an immediate wake-up; a reader's lateness counts from period boundaries only
    when.it_value.tv_sec = (time_t) (atNs / 1000000000);
    when.it_value.tv_nsec = (long) (atNs % 1000000000);
    ::timerfd_settime (timerFd, TFD_TIMER_ABSTIME, &when, nullptr);
}

void CardPcm::noteWakeDelay (std::int64_t nowNs)
{
    auto* block = control.get();
    // Only armed period wake-ups are measured, and only when they come late; early and immediate
    // wake-ups are skipped.
    if (block == nullptr || wakeArmedForNs <= 0 || nowNs < wakeArmedForNs)
        return;
    const auto delay = (nowNs - wakeArmedForNs) / nanosecondsPerMicrosecond;
    auto longest = block->longestWakeDelayMicroseconds.load (std::memory_order_relaxed);
    // The compare-exchange raises the shared maximum even while other processes update it. On
    // failure it reloads longest, and the loop stops once delay is no longer greater.
    while (delay > longest && ! block->longestWakeDelayMicroseconds.compare_exchange_weak (longest, delay))
    {
    }
}

void CardPcm::armWakeUpAtNextPeriod (std::int64_t nowNs)
{
    // The jitter is added after the boundary, so a wake-up is never early.
    const auto at = clock.nextPeriodBoundaryNs (nowNs) + jitterNs();
    armWakeUp (at);
    // The time is stored after armWakeUp, which clears it.
    wakeArmedForNs = at;
}

void CardPcm::logImpulsesUpTo (std::int64_t nowNs)
{
    if (impulseLogFd < 0)
        return;
    const auto produced = clock.converterFramesAt (nowNs);
    // One line of frame and time is written for every impulse the converter has produced by now,
    // starting at frame 0 and then every impulseInterval frames.
    for (; nextImpulse <= produced; nextImpulse += settings.signal.impulseInterval)
    {
        char line[64];
        const auto length =
            std::snprintf (line, sizeof (line), "%llu %lld\n", (unsigned long long) nextImpulse,
                           (long long) clock.timeOfConverterFrame (nextImpulse));
        [[maybe_unused]] const auto written = ::write (impulseLogFd, line, (size_t) length);
    }
}

void CardPcm::applyCommands (std::int64_t nowNs)
{
    auto* block = control.get();
    if (block == nullptr)
        return;

    // Each command runs once for each change of its sequence number. The acquire load pairs with
    // the release increment in the command functions, so the arguments read here are the ones
    // written before the bump.
    if (const auto sequence = block->skewSequence.load (std::memory_order_acquire); sequence != skewSeen)
    {
        skewSeen = sequence;
        skewPartsPerBillion = block->skewPartsPerBillion.load (std::memory_order_relaxed);
        clock.setSkew (nowNs, skewPartsPerBillion);
    }
    if (const auto sequence = block->stallSequence.load (std::memory_order_acquire); sequence != stallSeen)
    {
        stallSeen = sequence;
        clock.stall (nowNs,
                     block->stallMilliseconds.load (std::memory_order_relaxed) * nanosecondsPerMillisecond,
                     block->stallOwed.load (std::memory_order_relaxed) != 0);
    }
    if (const auto sequence = block->lossSequence.load (std::memory_order_acquire); sequence != lossSeen)
    {
        lossSeen = sequence;
        // A negative count is treated as zero.
        clock.loseFrames (nowNs, (std::uint64_t) std::max<std::int64_t> (0, block->lostFrames.load()));
    }
}

std::int64_t CardPcm::update()
{
    const auto now = monotonicNow();
    logImpulsesUpTo (now); // before a command changes the clock: each impulse at its own time
    applyCommands (now);
    const auto ring = clock.ringFramesAt (now);

    // As the kernel does: a capture buffer that is full has overrun, and its poller keeps
    // waking until the reader prepares again.
    if (! overrun && ring - consumed >= io.buffer_size)
    {
        // This is reached when the reader is a whole buffer behind; for example, with a buffer of
        // 1024, ring 5000 and consumed 3976. The flag stays set until onPrepare clears it, so
        // overruns counts each episode once.
        overrun = true;
        if (auto* block = control.get())
            block->overruns.fetch_add (1);
    }
    if (overrun)
    {
        // Arming the timer for now makes every poll return at once while the overrun lasts.
        armWakeUp (now);
        return -EPIPE;
    }
    return (std::int64_t) (ring - consumed);
}

int CardPcm::onStart (snd_pcm_ioplug_t* io)
{
    auto& card = of (io);
    if (const auto code = card.failure())
        return code;

    if (const auto* block = card.control.get())
    {
        // Commands given before the stream began shape nothing; a changed rate stays changed.
        card.stallSeen = block->stallSequence.load (std::memory_order_acquire);
        card.lossSeen = block->lossSequence.load (std::memory_order_acquire);
        card.skewSeen = block->skewSequence.load (std::memory_order_acquire);
        // A sequence of 0 means no skew command was ever given, so the configured skew stays.
        if (card.skewSeen != 0)
            card.skewPartsPerBillion = block->skewPartsPerBillion.load();
    }

    const auto now = monotonicNow();
    // The clock restarts at frame zero, so signal indices and impulse frames restart with it.
    card.clock.start (now, card.skewPartsPerBillion);
    card.consumed = 0;
    card.nextImpulse = 0;
    card.overrun = false;
    card.running = true;
    card.armWakeUpAtNextPeriod (now);
    return 0;
}

int CardPcm::onStop (snd_pcm_ioplug_t* io)
{
    auto& card = of (io);
    // An all-zero itimerspec disarms the timer.
    card.running = false;
    itimerspec disarmed {};
    ::timerfd_settime (card.timerFd, 0, &disarmed, nullptr);
    return 0;
}

int CardPcm::onPrepare (snd_pcm_ioplug_t* io)
{
    auto& card = of (io);
    if (const auto code = card.failure())
        return code;
    // prepare stops the stream and clears the overrun; the clock is restarted only by onStart.
    onStop (io);
    card.consumed = 0;
    card.overrun = false;
    return 0;
}

snd_pcm_sframes_t CardPcm::onPointer (snd_pcm_ioplug_t* io)
{
    // An unplugged card's pointer stands still; the calls that move data report the failure.
    auto& card = of (io);
    if (card.failure() == -ENODEV || ! card.running)
        return (snd_pcm_sframes_t) (io->hw_ptr % io->buffer_size);

    const auto waiting = card.update();
    if (waiting < 0)
        return waiting;
    // For example, with a buffer of 1024, consumed 2000 and 300 frames waiting, the pointer is
    // 2300 % 1024 = 252.
    return (snd_pcm_sframes_t) ((card.consumed + (std::uint64_t) waiting) % io->buffer_size);
}

snd_pcm_sframes_t CardPcm::onTransfer (snd_pcm_ioplug_t* io, const snd_pcm_channel_area_t* areas,
                                       snd_pcm_uframes_t offset, snd_pcm_uframes_t size)
{
    auto& card = of (io);
    if (const auto code = card.failure())
        return code;

    const auto* block = card.control.get();
    const bool muted = block != nullptr && block->muted.load (std::memory_order_relaxed) != 0;
    for (snd_pcm_uframes_t i = 0; i < size; ++i)
    {
        // Mapping each buffer frame to its signal index makes the signal skip exactly the frames
        // that were lost.
        const auto index = card.clock.signalIndexOf (card.consumed + i);
        for (unsigned int channel = 0; channel < io->channels; ++channel)
        {
            const auto& area = areas[channel];
            // area.first and area.step are in bits, so their sum is divided by 8 to get the byte
            // address.
            auto* destination =
                static_cast<unsigned char*> (area.addr) + (area.first + (offset + i) * area.step) / 8;
            // Muting writes zeros while the indices keep advancing, so the tones resume in phase.
            CardSignal::encode (muted ? 0.0f : card.signal.sampleAt ((int) channel, index), io->format,
                                destination);
        }
    }
    card.consumed += size;

    // Whole periods still waiting: the next poll must not wait for another boundary.
    const auto now = monotonicNow();
    if (card.running && card.clock.ringFramesAt (now) - card.consumed >= card.availMin)
        card.armWakeUp (now);
    return (snd_pcm_sframes_t) size;
}

int CardPcm::onPollRevents (snd_pcm_ioplug_t* io, struct pollfd* descriptors, unsigned int,
                            unsigned short* events)
{
    auto& card = of (io);
    std::uint64_t expirations = 0;
    // Reading clears the timer's expiration count so the descriptor stops polling readable; the
    // timer is non-blocking, so this never waits.
    [[maybe_unused]] const auto drained = ::read (descriptors[0].fd, &expirations, sizeof (expirations));

    *events = 0;
    const auto now = monotonicNow();
    if (const auto code = card.failure())
    {
        *events = POLLERR;
        card.armWakeUp (now); // a dead device wakes its poller at once, every time
        return code;
    }
    if (! card.running)
        return 0;

    // The delay is taken before update, which may rearm the timer.
    card.noteWakeDelay (now);
    const auto waiting = card.update();
    // update has already armed an immediate wake-up for the overrun.
    if (waiting < 0)
        *events = POLLIN | POLLERR;
    else
    {
        if ((std::uint64_t) waiting >= card.availMin)
            *events = POLLIN;
        // The timer is rearmed on every poll, so a reader that does not read still wakes once each
        // period.
        card.armWakeUpAtNextPeriod (now);
    }
    return 0;
}

int CardPcm::onHwParams (snd_pcm_ioplug_t* io, snd_pcm_hw_params_t*)
{
    auto& card = of (io);
    if (const auto code = card.failure())
        return code;
    // availMin defaults to one period until the software parameters set it.
    card.clock.configure (io->rate, io->period_size);
    card.availMin = io->period_size;
    return 0;
}

int CardPcm::onSwParams (snd_pcm_ioplug_t* io, snd_pcm_sw_params_t* params)
{
    snd_pcm_uframes_t availMin = 0;
    if (snd_pcm_sw_params_get_avail_min (params, &availMin) >= 0)
        of (io).availMin = std::max<snd_pcm_uframes_t> (availMin, 1);
    return 0;
}

int CardPcm::onClose (snd_pcm_ioplug_t* io)
{
    // Deleting the card runs its destructor, which gives back the open count and closes the timer,
    // lock and log descriptors.
    delete &of (io);
    return 0;
}

} // namespace corvale::card

// Only libasound's entry points leave the library: a process that links the control block itself
// (a test) must not have its copy interposed on ours.
// clang-format off
#pragma GCC visibility push(default)
extern "C" {

// Defines the open function libasound calls for this plugin; pcmp, name, conf, stream and mode are
// the parameters the macro declares.
SND_PCM_PLUGIN_DEFINE_FUNC (corvale)
{
    return corvale::card::CardPcm::open (pcmp, name, conf, stream, mode);
}

SND_PCM_PLUGIN_SYMBOL (corvale)
}
#pragma GCC visibility pop
// clang-format on

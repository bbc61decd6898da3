/*
 * Watches a sound card's control node for removal. A DirectoryWatcher thread observes the node's
 * directory, and on each change the node's presence is checked; if it is gone, the removal goes
 * through a LivenessReportGate. startAlsaCardRemovalMonitor builds the monitor and runs establish.
 * It returns the monitor only when that succeeds and stops it otherwise.
 */
#include "devices/linux/AlsaCardRemovalMonitor.h"

#if defined(__linux__)

#include "devices/LivenessReportGate.h"
#include "devices/linux/DirectoryWatcher.h"

#include <memory>

namespace corvale::detail
{

namespace
{
class AlsaCardRemovalMonitorImpl final : public CoreAudioDeviceLivenessMonitor
{
public:
    AlsaCardRemovalMonitorImpl (const juce::File& dir, const juce::String& node, std::uint64_t generation,
                                CoreAudioDeviceLivenessListener& listener)
        : directory (dir),
          nodeName (node),
          gate (generation, &listener)
    {
    }

    ~AlsaCardRemovalMonitorImpl() override { stopMonitoring(); }

    juce::Result establish()
    {
        // Armed before the watcher starts, so an event arriving as soon as the thread runs already
        // passes the isArmed check.
        gate.arm();
        if (! watcher.start (directory,
                             [this] {
                                 // Runs on the watcher thread for a change to any entry of the
                                 // directory, so the node's own presence decides whether to
                                 // report.
                                 if (gate.isArmed() && ! nodeIsPresent())
                                     gate.report();
                             }))
        {
            gate.disarmAndWait();
            return juce::Result::fail ("The sound card's device directory could not be watched.");
        }

        // Checked only after the watch is in place. A removal after this check fires the watcher,
        // so no removal can fall between the check and the watch.
        if (nodeIsPresent())
        {
            // A gate that is no longer armed here is taken as the device having gone while the
            // watch was being set up.
            if (gate.isArmed())
                return juce::Result::ok();
            return juce::Result::fail (
                "The selected ALSA device became unavailable while its device-alive monitor was being established.");
        }

        // The node was already gone before the watch could see it go, so the removal is reported
        // here directly.
        gate.report();
        return juce::Result::fail ("The selected ALSA device was not alive after listener registration.");
    }

    juce::Result stopMonitoring() override
    {
        watcher.stop();
        gate.disarmAndWait();
        return juce::Result::ok();
    }

private:
    bool nodeIsPresent() const { return directory.getChildFile (nodeName).exists(); }

    const juce::File directory;
    const juce::String nodeName;
    LivenessReportGate gate;
    DirectoryWatcher watcher;
};
} // namespace

LivenessMonitorStart startAlsaCardRemovalMonitor (const juce::File& watchedDirectory, const juce::String& nodeName,
                                                  std::uint64_t streamGeneration,
                                                  CoreAudioDeviceLivenessListener& listener)
{
    LivenessMonitorStart start;
    auto monitor = std::make_unique<AlsaCardRemovalMonitorImpl> (watchedDirectory, nodeName, streamGeneration, listener);
    start.status = monitor->establish();

    // A failed monitor is stopped here, joining its watcher thread, and is never handed to the
    // caller.
    if (start.status.wasOk())
        start.monitor = std::move (monitor);
    else
        monitor->stopMonitoring();

    return start;
}

} // namespace corvale::detail

#endif

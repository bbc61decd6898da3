/*
 * Turns corvale-host's command-line words into a HostOptions value, and separately checks that the
 * files it will write can be written. parse walks the words once, and each option consumes its
 * value words by advancing the index. Per-word checks run as each word is read, while range checks
 * on the final values, defaults included, run after the loop, so option order does not matter. Any
 * failure stops parsing at once with a message in error.
 */
#include "HostOptions.h"

#include "bridge/FeasibilityAudioBridge.h"

#include <cmath>
#include <cstdlib>
#include <string>

namespace corvale
{

namespace
{
// Both ends are accepted, so --host-rate 8000 and 384000 pass the check after the loop.
constexpr double kMinimumHostRate = 8000.0;
constexpr double kMaximumHostRate = 384000.0;
constexpr double kMaximumSeconds = 3600.0;

// The whole text is one decimal number: "4-8000" is not the number 4.
bool isNumber (const juce::String& text)
{
    // The character filter alone lets through words like "+-e". Requiring a digit and then
    // requiring strtod to consume the whole text rejects them: "1e" parses only the "1", so end
    // falls short of the size.
    if (text.isEmpty() || ! text.containsOnly ("0123456789.-+eE") || ! text.containsAnyOf ("0123456789"))
        return false;
    const auto utf8 = text.toStdString();
    char* end = nullptr;
    std::strtod (utf8.c_str(), &end);
    return end == utf8.c_str() + utf8.size();
}

// Returns an empty string when the file can be written, else a message naming option. The folder
// test comes first, so a path to an existing folder is never reported as a file. A file that does
// not exist yet passes if its parent folder exists and is writable.
juce::String checkWritableFile (const juce::String& option, const juce::File& file)
{
    if (file.isDirectory())
        return option + " names a folder: " + file.getFullPathName() + ".";

    const auto folder = file.getParentDirectory();
    if (! folder.isDirectory())
        return option + " cannot be written: the folder " + folder.getFullPathName() + " does not exist.";
    if (! folder.hasWriteAccess() || (file.exists() && ! file.hasWriteAccess()))
        return option + " cannot be written: " + file.getFullPathName() + " is not writable.";
    return {};
}

// An optional leading minus and then one to nine digits; "-" and "" fail. Nine digits keep
// getIntValue inside int32 range (999999999 < 2147483647); any sign rule is left to the caller.
bool isInteger (const juce::String& text)
{
    const auto digits = text.startsWithChar ('-') ? text.substring (1) : text;
    return digits.isNotEmpty() && digits.containsOnly ("0123456789") && digits.length() <= 9;
}
} // namespace

std::optional<HostOptions> HostOptions::parse (const juce::StringArray& arguments, juce::String& error)
{
    HostOptions options;
    error.clear();

    // Every error path returns through this lambda, so error is set exactly when nullopt comes
    // back; it was cleared above, so success leaves it empty.
    const auto fail = [&error] (const juce::String& message) -> std::optional<HostOptions> {
        error = message;
        return std::nullopt;
    };

    for (int i = 0; i < arguments.size(); ++i)
    {
        const auto& option = arguments[i];
        const bool hasValue = i + 1 < arguments.size();
        const auto value = hasValue ? arguments[i + 1] : juce::String();

        // A next word starting with "--" is taken as the next option, so "--device --list" fails
        // rather than using "--list" as a UID; "-5" still counts as a value.
        const auto needValue = [&] { return ! hasValue || value.startsWith ("--"); };

        if (option == "--help" || option == "-h")
            options.showHelp = true;
        else if (option == "--list")
            options.listDevices = true;
        else if (option == "--device")
        {
            if (needValue())
                return fail ("--device needs a device UID.");
            options.deviceUid = value;
            ++i;
        }
        else if (option == "--mono")
        {
            options.mode = AcquisitionMode::Mono;
            // The channel is optional: "--mono 3" consumes the 3, while "--mono --live" leaves
            // firstChannel empty so a default is chosen later.
            if (hasValue && isInteger (value))
            {
                options.firstChannel = value.getIntValue();
                ++i;
            }
        }
        else if (option == "--stereo")
        {
            options.mode = AcquisitionMode::Stereo;
            if (hasValue && isInteger (value))
            {
                // Once one integer follows, a second must too: "--stereo 2 3" consumes both,
                // "--stereo 2" fails, and a bare "--stereo" leaves both channels empty.
                if (i + 2 >= arguments.size() || ! isInteger (arguments[i + 2]))
                    return fail ("--stereo takes no channel or two channels.");
                options.firstChannel = value.getIntValue();
                options.secondChannel = arguments[i + 2].getIntValue();
                i += 2;
            }
        }
        else if (option == "--device-rate" || option == "--host-rate" || option == "--seconds")
        {
            if (needValue() || ! isNumber (value))
                return fail (option + " needs a number.");
            const double number = value.getDoubleValue();
            // isfinite rejects words like "1e999" that overflow to infinity; the sign test rejects
            // zero and negatives.
            if (! std::isfinite (number) || number <= 0.0)
                return fail (option + " needs a positive number.");
            if (option == "--device-rate")
                options.deviceRate = number;
            else if (option == "--host-rate")
                options.hostRate = number;
            else
                options.seconds = number;
            ++i;
        }
        else if (option == "--device-buffer" || option == "--block")
        {
            // isInteger admits a minus sign, so "-4" and "0" are refused only by the positivity
            // test.
            if (needValue() || ! isInteger (value) || value.getIntValue() <= 0)
                return fail (option + " needs a positive whole number of frames.");
            (option == "--block" ? options.blockSize : options.deviceBuffer) = value.getIntValue();
            ++i;
        }
        else if (option == "--protected")
            options.policy = AudioTransportPolicy::Protected;
        else if (option == "--live")
            options.policy = AudioTransportPolicy::Live;
        else if (option == "--output" || option == "--plot")
        {
            if (needValue() || value.isEmpty())
                return fail (option + " needs a file path.");
            (option == "--output" ? options.outputPath : options.plotPath) = value;
            ++i;
        }
        else
            return fail ("Unknown option " + option.quoted() + ".");
    }

    // Applied to the final values, so when an option repeats, only its last occurrence is checked.
    if (options.hostRate < kMinimumHostRate || options.hostRate > kMaximumHostRate)
        return fail ("--host-rate must lie between 8000 and 384000 Hz.");
    if (options.blockSize < minimumBlockSize)
        return fail ("--block must be at least " + juce::String (minimumBlockSize) + " samples.");
    if (options.blockSize > FeasibilityAudioBridge::kMaxHostBlockSize)
        return fail ("--block must be at most " + juce::String (FeasibilityAudioBridge::kMaxHostBlockSize)
                     + " samples.");
    if (options.seconds > kMaximumSeconds)
        return fail ("--seconds must be at most 3600.");
    // deviceUid starts at the default UID, so this fails only when --device was given an empty
    // word.
    if (options.deviceUid.isEmpty())
        return fail ("--device needs a device UID.");
    return options;
}

// Relative paths resolve against workingDirectory. The plot is checked only when one was asked
// for, and the clash test compares the resolved files.
juce::String HostOptions::checkOutputFiles (const juce::File& workingDirectory) const
{
    const auto wav = workingDirectory.getChildFile (outputPath);
    if (const auto problem = checkWritableFile ("--output", wav); problem.isNotEmpty())
        return problem;
    if (plotPath.isEmpty())
        return {};

    const auto png = workingDirectory.getChildFile (plotPath);
    if (png == wav)
        return "--output and --plot name the same file.";
    return checkWritableFile ("--plot", png);
}

juce::String HostOptions::usage()
{
    return "usage: corvale-host [options]\n"
           "  Loads the Corvale processor like a host, restores a project that acquires the chosen\n"
           "  input device, renders its output bus for a while and writes it to a WAV file.\n"
           "\n"
           "  --list                 print the input devices (UID, name, channels, rates, buffer sizes)\n"
           "  --device UID           the input device (default: the test device \"corvale_test_tone\")\n"
           "  --mono [CH]            one physical channel (zero-based, default 0)\n"
           "  --stereo [CH1 CH2]     two physical channels (default 0 1); the default mode when\n"
           "                         the device has two channels or more\n"
           "  --device-rate HZ       physical rate to open the device at (default 48000)\n"
           "  --device-buffer N      device buffer size in frames (default 128)\n"
           "  --host-rate HZ         the host's sample rate (default 44100)\n"
           "  --block N              the host's block size in samples, 16 or more (default 512)\n"
           "  --protected | --live   transport policy (default --protected)\n"
           "  --seconds S            how long to run (default 10)\n"
           "  --output PATH          WAV file for the output bus, 32-bit float (default corvale-host.wav)\n"
           "  --plot PATH            PNG of the run: ring fill, clock correction, under- and overruns\n";
}

} // namespace corvale

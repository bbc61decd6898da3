#include "editor/EditorFixture.h"

#include "editor/EditorPalette.h"
#include "support/ChildProcess.h"
#include "support/Eventually.h"
#include "support/JackDummyServer.h"
#include "support/TestDevice.h"

#include <thread>
#include <unistd.h>
#include <vector>

namespace corvale
{
namespace
{

using namespace std::chrono_literals;

// The Standalone in a real X window (Xvfb), operated as a person would: the pointer clicks
// come from outside the process (xdotool) at the controls' places, and what the window shows is
// read back from the X server's own screenshot. Its output bus plays into a private JACK
// server; its input device is the test device.
class StandaloneWindow : public ::testing::Test
{
protected:
    void SetUp() override
    {
        folder = test::pictureFolder().getChildFile ("standalone");
        folder.deleteRecursively();
        folder.getChildFile (".config").createDirectory();
        if (! device.start (48000, 128))
            FAIL() << "test device did not start: " << device.getLastError();
        if (! jack.start (48000, 256))
            FAIL() << "JACK did not start: " << jack.getLastError();

        // The first display number nobody holds (another X server, or another test's).
        for (int n = 60 + ::getpid() % 100; display.empty(); ++n)
            if (! juce::File ("/tmp/.X" + juce::String (n) + "-lock").exists()
                && ! juce::File ("/tmp/.X11-unix/X" + juce::String (n)).exists())
                display = ":" + std::to_string (n);
        ASSERT_TRUE (xServer.start ({ "Xvfb", display, "-screen", "0", "1024x768x24", "-nolisten", "tcp" }, {},
                                    log ("xvfb")));
        ASSERT_TRUE (test::eventually ([this] { return x ({ "xdotool", "getdisplaygeometry" }).succeeded(); }, 10s))
            << "Xvfb did not come up on " << display;
    }

    void TearDown() override
    {
        app.stop();
        xServer.stop();
    }

    std::string log (const std::string& name) const
    {
        return folder.getChildFile (name + ".log").getFullPathName().toStdString();
    }

    test::ChildProcess::Environment environment() const
    {
        auto env = jack.getEnvironment();
        for (const auto& e : device.getEnvironment())
            env.push_back (e);
        env.push_back ({ "DISPLAY", display });
        env.push_back ({ "HOME", folder.getFullPathName().toStdString() });
        return env;
    }

    // Runs an X client; its log holds this run's output only.
    test::ChildOutcome x (const std::vector<std::string>& command, const std::string& logName = "xdotool")
    {
        juce::File (log (logName)).deleteFile();
        return test::ChildProcess::run (command, { { "DISPLAY", display } }, log (logName), 10s);
    }

    std::string lastOutput (const std::string& logName = "xdotool") const
    {
        return juce::File (log (logName)).loadFileAsString().trim().toStdString();
    }

    // The Standalone's own audio device: its output on the JACK server.
    void writeSettings()
    {
        juce::PropertiesFile::Options options;
        options.applicationName = "Corvale";
        options.filenameSuffix = ".settings";
        juce::PropertiesFile settings (folder.getChildFile (".config/Corvale.settings"), options);

        juce::XmlElement setup ("DEVICESETUP");
        setup.setAttribute ("deviceType", "JACK");
        setup.setAttribute ("audioOutputDeviceName", "system");
        setup.setAttribute ("audioInputDeviceName", "");
        setup.setAttribute ("audioDeviceRate", 48000);
        setup.setAttribute ("audioDeviceBufSize", 256);
        settings.setValue ("audioSetup", &setup);
        ASSERT_TRUE (settings.save());
    }

    juce::Image screenshot (const juce::String& name)
    {
        const auto file = folder.getChildFile (name + ".png");
        file.deleteFile();
        if (! x ({ "import", "-display", display, "-window", "root", file.getFullPathName().toStdString() }, "import")
                  .succeeded())
            return {};
        return juce::ImageFileFormat::loadFrom (file);
    }

    // Where the test device stands in the device list, as the window will list it.
    static int testDeviceIndex()
    {
        auto controller = FeasibilityAcquisitionController::createProduction();
        controller->refreshDevices ({});
        const auto devices = controller->getSnapshot().devices;
        controller->shutdown();
        for (std::size_t i = 0; i < devices.size(); ++i)
            if (devices[i].uid == test::TestDevice::uid)
                return static_cast<int> (i);
        return -1;
    }

    // The screen's pixels along a short row from an editor point (the screen beyond the window too).
    std::vector<juce::Colour> pixelsAt (juce::Point<int> editorPoint, const juce::String& name)
    {
        const auto image = screenshot (name);
        std::vector<juce::Colour> row;
        if (image.isValid())
            for (int dx = 0; dx < 24; ++dx)
                row.push_back (image.getPixelAt (editorOrigin.x + editorPoint.x + dx, editorOrigin.y + editorPoint.y));
        return row;
    }

    // Clicks a button that opens a menu or list and clicks `item` once the menu shows there (the
    // pixels at the item change), as a person waits for it: on a busy machine the menu can take
    // longer than any fixed pause. A menu that does not show is closed with Escape and opened
    // again, up to three times.
    bool openAndChoose (juce::Point<int> opener, juce::Point<int> item, const juce::String& name)
    {
        for (int attempt = 0; attempt < 3; ++attempt)
        {
            const auto before = pixelsAt (item, name + "-before");
            click (opener);
            if (test::eventually ([&] { const auto now = pixelsAt (item, name);
                                        return ! now.empty() && now != before; },
                                  3s))
            {
                std::this_thread::sleep_for (200ms); // its items laid out, not just its frame
                click (item);
                std::this_thread::sleep_for (300ms);
                return true;
            }
            x ({ "xdotool", "key", "Escape" });
            std::this_thread::sleep_for (300ms);
        }
        return false;
    }

    // Opens a drop-down list and clicks its item: the list opens under the box, inside a
    // two-pixel border, with items as high as the box's text (the box less two pixels).
    void chooseFrom (juce::Rectangle<int> box, int itemIndex, const juce::String& name)
    {
        const auto itemHeight = box.getHeight() - 2;
        EXPECT_TRUE (openAndChoose (box.getCentre(),
                                    { box.getX() + 40, box.getBottom() + 2 + itemHeight * itemIndex + itemHeight / 2 },
                                    name))
            << "the list under " << box.toString() << " did not open";
    }

    void click (juce::Point<int> editorPoint)
    {
        const auto p = editorOrigin + editorPoint;
        // (No --sync: it waits for a motion that never comes when the pointer is already there.)
        ASSERT_TRUE (x ({ "xdotool", "mousemove", std::to_string (p.x), std::to_string (p.y), "sleep", "0.2", "click", "1" })
                         .succeeded());
    }

    int windowHeight (const std::string& window)
    {
        if (! x ({ "xdotool", "getwindowgeometry", "--shell", window }).succeeded())
            return -1;
        for (const auto& line : juce::StringArray::fromLines (lastOutput()))
            if (line.startsWith ("HEIGHT="))
                return line.fromFirstOccurrenceOf ("=", false, false).getIntValue();
        return -1;
    }

    // The status light's colour as the X server shows it.
    juce::Colour light (const juce::String& name)
    {
        const auto image = screenshot (name);
        if (! image.isValid())
            return {};
        const auto p = editorOrigin + juce::Point<int> (35, 89);
        return image.getPixelAt (p.x, p.y);
    }

    juce::ScopedJuceInitialiser_GUI gui;
    juce::File folder;
    test::TestDevice device;
    test::JackDummyServer jack { test::pictureFolder().getFullPathName().toStdString() };
    std::string display;
    test::ChildProcess xServer, app;
    juce::Point<int> editorOrigin;
};

TEST_F (StandaloneWindow, ClickingStartShowsReceiving)
{
    writeSettings();
    const auto deviceIndex = testDeviceIndex();
    ASSERT_GE (deviceIndex, 0) << "the test device is not listed";
    ASSERT_TRUE (app.start ({ CORVALE_STANDALONE_BINARY }, environment(), log ("standalone")));

    std::string window;
    ASSERT_TRUE (test::eventually (
        [&] {
            if (! x ({ "xdotool", "search", "--onlyvisible", "--name", "^Corvale$" }).succeeded())
                return false;
            window = lastOutput();
            return ! window.empty();
        },
        15s))
        << "no Corvale window";
    window = window.substr (0, window.find ('\n'));

    ASSERT_TRUE (x ({ "xdotool", "getwindowgeometry", "--shell", window }).succeeded());
    juce::StringPairArray geometry;
    for (const auto& line : juce::StringArray::fromLines (lastOutput()))
        geometry.set (line.upToFirstOccurrenceOf ("=", false, false), line.fromFirstOccurrenceOf ("=", false, false));
    const auto width = geometry["WIDTH"].getIntValue(), height = geometry["HEIGHT"].getIntValue();
    // The window is the editor with the framework's title bar and a one-pixel border: no banner.
    constexpr int titleBar = 26, border = 1;
    EXPECT_EQ (width, 420 + 2 * border);
    EXPECT_EQ (height, 463 + titleBar + 2 * border);
    editorOrigin = { geometry["X"].getIntValue() + border, geometry["Y"].getIntValue() + border + titleBar };

    const auto stopped = light ("standalone-stopped");
    EXPECT_GT (stopped.getRed(), stopped.getGreen() + 60) << stopped.toDisplayString (true);

    // The panel's places (the editor suite holds the window's geometry to them).
    chooseFrom ({ 28, 181, 364, 30 }, deviceIndex, "standalone-device-list");
    chooseFrom ({ 28, 233, 176, 29 }, 1, "standalone-mode-list"); // Stereo
    click ({ 254 + 70, 91 + 14 });                                // Start
    juce::Colour seen;
    const bool receiving = test::eventually (
        [&] {
            seen = light ("standalone-receiving");
            return seen.getGreen() > seen.getRed() + 60;
        },
        8s);
    ASSERT_TRUE (app.isRunning()) << app.waitForExit (0ms).describe() << "; standalone log:\n"
                                  << juce::File (log ("standalone")).loadFileAsString();
    EXPECT_TRUE (receiving) << "status light " << seen.toDisplayString (true) << "; standalone log:\n"
                            << juce::File (log ("standalone")).loadFileAsString();

    click ({ 254 + 70, 91 + 14 }); // Stop
    EXPECT_TRUE (test::eventually (
        [&] {
            seen = light ("standalone-stopped-again");
            return seen.getRed() > seen.getGreen() + 60;
        },
        5s))
        << "status light " << seen.toDisplayString (true);

    // Support, then "Diagnostics...": the second item of the menu that opens under the button
    // (items of the menu font's ideal height, 22 pixels, inside a two-pixel border).
    // Now and then the menu, open and drawn, lets the item's click go by (it stays open, its first
    // item lit); a person closes it and chooses again, and so does the test, up to three times.
    bool report = false;
    for (int attempt = 0; attempt < 3 && ! report; ++attempt)
    {
        EXPECT_TRUE (openAndChoose ({ 338 + 34, 420 + 14 }, { 338 + 30, 448 + 2 + 22 + 11 }, "standalone-support-menu"))
            << "the Support menu did not open";
        report = test::eventually ([&] { return windowHeight (window) == 460 + titleBar + 2 * border; }, 3s);
        if (! report)
            x ({ "xdotool", "key", "Escape" });
    }
    EXPECT_TRUE (report) << "height " << windowHeight (window);
    screenshot ("standalone-diagnostics");
    // Back. On a busy machine a click can land while the report is still being laid out and
    // go to no button; a person would click again, and so does the test, up to three times.
    bool back = false;
    for (int attempt = 0; attempt < 3 && ! back; ++attempt)
    {
        click ({ 14 + 36, 74 + 18 });
        back = test::eventually ([&] { return windowHeight (window) == 463 + titleBar + 2 * border; }, 2s);
    }
    EXPECT_TRUE (back) << "height " << windowHeight (window);

    EXPECT_TRUE (app.isRunning()) << app.waitForExit (0ms).describe() << "; standalone log:\n"
                                  << juce::File (log ("standalone")).loadFileAsString();
    EXPECT_TRUE (xServer.isRunning());
}

} // namespace
} // namespace corvale

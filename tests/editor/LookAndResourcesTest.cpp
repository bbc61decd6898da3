/*
 * Tests the editor's embedded resources and look-and-feel. They check that the Inter font faces
 * and their licence are embedded and load. When any face is missing, UiTypography must fall back
 * to one shared face and log a single line. Restyling must keep a font's height, scale and
 * kerning, and ProductionLookAndFeel must map widget fonts and button styles to weights and
 * colours. The embedded icon must match a fresh render by drawCorvaleIcon.
 */
#include "BinaryData.h"
#include "CorvaleFonts.h"
#include "CorvaleIconArt.h"
#include "editor/EditorPalette.h"
#include "editor/ProductionLookAndFeel.h"
#include "editor/UiTypography.h"

#include <gtest/gtest.h>

namespace corvale
{
namespace
{

using W = UiTypography::Weight;

class LookAndResources : public ::testing::Test
{
protected:
    // Keeps JUCE's GUI subsystem up while the tests make typefaces, images and components.
    juce::ScopedJuceInitialiser_GUI gui;
};

TEST_F (LookAndResources, InterFacesAreEmbeddedWithTheirLicence)
{
    // Each resource must be found and exceed 1000 bytes, so an entry that exists but is nearly
    // empty still fails.
    for (const auto* name : { "InterRegular_ttf", "InterMedium_ttf", "InterSemiBold_ttf", "LICENSE_txt" })
    {
        int size = 0;
        EXPECT_NE (CorvaleFonts::getNamedResource (name, size), nullptr) << name;
        EXPECT_GT (size, 1000) << name;
    }
    EXPECT_STREQ (CorvaleFonts::getNamedResourceOriginalFilename ("InterMedium_ttf"), "Inter-Medium.ttf");
    int size = 0;
    const auto* licenceData = CorvaleFonts::getNamedResource ("LICENSE_txt", size);
    // The length is passed explicitly, so the string reads exactly size bytes instead of relying
    // on a terminator.
    const juce::String licence (licenceData, static_cast<size_t> (size));
    EXPECT_TRUE (licence.contains ("OFL-1.1")) << licence.substring (0, 200);

    // Stops here if Inter did not load, since the weight checks below would otherwise compare
    // fallback faces.
    ASSERT_TRUE (UiTypography::interAvailable());
    const auto medium = UiTypography::font (12.0f, W::Medium);
    EXPECT_TRUE (UiTypography::usesWeight (medium, W::Medium));
    EXPECT_FALSE (UiTypography::usesWeight (medium, W::Regular));
    EXPECT_FLOAT_EQ (medium.getHeight(), 12.0f);
    // The three weights really differ: semi-bold text is wider.
    const juce::String sample ("Receiving 48 kHz");
    // Same text at the same height, with only the weight changed: equal widths would mean the
    // weights collapsed into one face.
    EXPECT_LT (UiTypography::font (14.0f, W::Regular).getStringWidthFloat (sample),
               UiTypography::font (14.0f, W::SemiBold).getStringWidthFloat (sample));
}

TEST_F (LookAndResources, WithoutInterEveryWeightSharesOneLoggedFallback)
{
    struct Capture : juce::Logger
    {
        void logMessage (const juce::String& message) override { lines.add (message); }
        juce::StringArray lines;
    } capture;
    // The logger is global, so it is reset to nullptr before capture goes out of scope; a later
    // assertion failure can't leave it dangling.
    juce::Logger::setCurrentLogger (&capture);

    int size = 0;
    const auto* data = CorvaleFonts::getNamedResource ("InterMedium_ttf", size);
    const auto medium = juce::Typeface::createSystemTypefaceFor (data, static_cast<size_t> (size));
    // Two present faces and one null: a single missing weight must disable Inter for all three.
    const auto faces = UiTypography::chooseFaces ({ medium, medium, nullptr }); // one face missing
    juce::Logger::setCurrentLogger (nullptr);

    EXPECT_FALSE (faces.inter);
    ASSERT_NE (faces.byWeight[0], nullptr);
    EXPECT_EQ (faces.byWeight[0], faces.byWeight[1]);
    EXPECT_EQ (faces.byWeight[1], faces.byWeight[2]);
    // Exactly one line means the fallback is logged once, not once per weight.
    ASSERT_EQ (capture.lines.size(), 1);
    EXPECT_EQ (capture.lines[0], "Inter unavailable; Corvale UI fallback: " + faces.byWeight[0]->getName());

    // Control case: with all three faces present, Inter is chosen.
    EXPECT_TRUE (UiTypography::chooseFaces ({ medium, medium, medium }).inter);
}

TEST_F (LookAndResources, RestyleKeepsHeightScaleAndKerning)
{
    // Non-default scale and kerning, so a restyle that dropped either would show.
    const auto original = juce::Font (17.0f).withHorizontalScale (0.8f).withExtraKerningFactor (0.05f);
    const auto restyled = UiTypography::restyle (original, W::SemiBold);
    EXPECT_TRUE (UiTypography::usesWeight (restyled, W::SemiBold));
    EXPECT_FLOAT_EQ (restyled.getHeight(), 17.0f);
    EXPECT_FLOAT_EQ (restyled.getHorizontalScale(), 0.8f);
    EXPECT_FLOAT_EQ (restyled.getExtraKerningFactor(), 0.05f);

    ProductionLookAndFeel lf;
    juce::Label label;
    label.setFont (juce::Font (13.0f, juce::Font::bold));
    EXPECT_TRUE (UiTypography::usesWeight (lf.getLabelFont (label), W::SemiBold));
    juce::TextButton button;
    EXPECT_TRUE (UiTypography::usesWeight (lf.getTextButtonFont (button, 28), W::Medium));
    EXPECT_TRUE (UiTypography::usesWeight (lf.getPopupMenuFont(), W::Regular));
}

TEST_F (LookAndResources, ButtonStyles)
{
    ProductionLookAndFeel lf;
    // Only the background is drawn, into a transparent 100x30 image, and one pixel is sampled at
    // (8, 15), mid-height near the left edge; the look-and-feel is detached before the button is
    // destroyed.
    const auto drawn = [&lf] (const char* style, bool enabled) {
        juce::TextButton button ("Go");
        button.setLookAndFeel (&lf);
        button.getProperties().set (ProductionLookAndFeel::styleProperty, style);
        button.setEnabled (enabled);
        button.setSize (100, 30);
        juce::Image image (juce::Image::ARGB, 100, 30, true);
        juce::Graphics g (image);
        lf.drawButtonBackground (g, button, {}, false, false);
        button.setLookAndFeel (nullptr);
        return image.getPixelAt (8, 15);
    };
    EXPECT_EQ (drawn ("primary", true), EditorPalette::purpleColour);
    // A disabled primary button is drawn at about 38% opacity, within 0.01.
    EXPECT_NEAR (drawn ("primary", false).getFloatAlpha(), 0.38f, 0.01f);
    EXPECT_EQ (drawn ("secondary", true), juce::Colour (0xff20262e));
    EXPECT_TRUE (drawn ("link", true).isTransparent());
}

TEST_F (LookAndResources, EmbeddedIconIsWhatTheIconProgramDraws)
{
    int size = 0;
    const auto* data = BinaryData::getNamedResource ("CorvaleIcon_png", size);
    ASSERT_NE (data, nullptr);
    const auto embedded = juce::ImageFileFormat::loadFrom (data, static_cast<size_t> (size));
    ASSERT_TRUE (embedded.isValid());
    EXPECT_EQ (embedded.getWidth(), 1024);
    EXPECT_EQ (embedded.getHeight(), 1024);
    EXPECT_TRUE (embedded.hasAlphaChannel());

    const auto drawn = drawCorvaleIcon (1024);
    int differing = 0;
    // Every fourth pixel in both directions, 256 by 256 samples; alpha and red may each differ by
    // 2 levels to absorb rounding between the stored PNG and a fresh render.
    for (int y = 0; y < 1024; y += 4)
        for (int x = 0; x < 1024; x += 4)
        {
            const auto a = embedded.getPixelAt (x, y), b = drawn.getPixelAt (x, y);
            if (std::abs (a.getAlpha() - b.getAlpha()) > 2 || std::abs (a.getRed() - b.getRed()) > 2)
                ++differing;
        }
    EXPECT_EQ (differing, 0) << "resources/CorvaleIcon.png is stale: run corvale-icon resources/CorvaleIcon.png";
}

} // namespace
} // namespace corvale

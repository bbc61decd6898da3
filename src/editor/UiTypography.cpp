/*
 * Builds the window's three type weights once from embedded font data and hands them to every font
 * request. faces() creates a function-local static on its first call, so the font data is read and
 * any fallback is logged only once. font, restyle and usesWeight index those faces by weight. The
 * nested look and feel maps each framework font request onto one of the three faces, keeping the
 * size, scale and kerning of the framework's default. usesWeight compares typeface pointers, so it
 * recognises only fonts made from these same faces.
 */
#include "editor/UiTypography.h"

#include "CorvaleFonts.h"

#include <algorithm>
#include <array>

namespace corvale
{

namespace
{

// Returns null when the lookup gives no data or a non-positive size. chooseFaces then treats Inter
// as unavailable.
juce::Typeface::Ptr embeddedFace (const char* resourceName)
{
    int size = 0;
    const auto* data = CorvaleFonts::getNamedResource (resourceName, size);
    if (data == nullptr || size <= 0)
        return {};
    return juce::Typeface::createSystemTypefaceFor (data, static_cast<size_t> (size));
}

// Infers a font's weight by comparing its typeface with the Medium and SemiBold faces; a bold font
// also counts as SemiBold. When both match, semiBoldFirst decides. With the shared fallback face,
// a font using it matches every slot, so getTypefaceForFont picks Medium and getLabelFont picks
// SemiBold. A font made elsewhere counts as Regular, or as SemiBold if it is bold.
UiTypography::Weight weightOf (const juce::Font& font, bool semiBoldFirst)
{
    using W = UiTypography::Weight;
    const bool medium = UiTypography::usesWeight (font, W::Medium);
    const bool semiBold = UiTypography::usesWeight (font, W::SemiBold) || font.isBold();
    if (semiBoldFirst)
        return semiBold ? W::SemiBold : (medium ? W::Medium : W::Regular);
    return medium ? W::Medium : (semiBold ? W::SemiBold : W::Regular);
}

} // namespace

UiTypography::Faces UiTypography::chooseFaces (std::array<juce::Typeface::Ptr, 3> embedded)
{
    Faces f;
    f.byWeight = std::move (embedded);
    // All three faces must be present and report the name Inter. A single missing or different
    // face sends every weight to the fallback, so the window never mixes families.
    f.inter = std::all_of (f.byWeight.begin(), f.byWeight.end(),
                           [] (const auto& face) { return face != nullptr && face->getName() == "Inter"; });
    if (f.inter)
        return f;

    // Asks for Arial by name and falls back to the framework's default face if that gives no
    // typeface. The same pointer then fills all three slots.
    auto fallback = juce::Font ("Arial", 14.0f, juce::Font::plain).getTypefacePtr();
    if (fallback == nullptr)
        fallback = juce::Font (14.0f).getTypefacePtr();
    f.byWeight = { fallback, fallback, fallback };
    // The one line this product logs: a support request then says which face the window used.
    juce::Logger::writeToLog ("Inter unavailable; Corvale UI fallback: "
                              + (fallback != nullptr ? fallback->getName() : juce::String ("unavailable")));
    return f;
}

const UiTypography::Faces& UiTypography::faces()
{
    // A function-local static, initialised once by whichever call comes first and shared by every
    // later call.
    static const Faces instance = chooseFaces (
        { embeddedFace ("InterRegular_ttf"), embeddedFace ("InterMedium_ttf"), embeddedFace ("InterSemiBold_ttf") });
    return instance;
}

bool UiTypography::interAvailable()
{
    return faces().inter;
}

juce::Font UiTypography::font (float height, Weight weight)
{
    // The weight's enum value is the array index: Regular 0, Medium 1, SemiBold 2. A slot is null
    // only when even the fallback gave no typeface, and then the framework's default font at that
    // height is returned.
    const auto& face = faces().byWeight[static_cast<std::size_t> (weight)];
    if (face == nullptr)
        return juce::Font (height);
    return juce::Font (face).withHeight (height);
}

juce::Font UiTypography::restyle (const juce::Font& original, Weight weight)
{
    return font (original.getHeight(), weight)
        .withHorizontalScale (original.getHorizontalScale())
        .withExtraKerningFactor (original.getExtraKerningFactor());
}

bool UiTypography::usesWeight (const juce::Font& f, Weight weight)
{
    const auto& face = faces().byWeight[static_cast<std::size_t> (weight)];
    // This is a pointer comparison. A font built from a different face with the same name does not
    // match, and a null slot matches nothing.
    return face != nullptr && f.getTypefacePtr().get() == face.get();
}

//==============================================================================
juce::Typeface::Ptr UiTypography::LookAndFeel::getTypefaceForFont (const juce::Font& f)
{
    const auto& byWeight = faces().byWeight;
    // If the chosen slot is empty, the framework's own typeface is used instead, so a missing font
    // still renders.
    auto face = byWeight[static_cast<std::size_t> (weightOf (f, false))];
    return face != nullptr ? face : juce::LookAndFeel_V4::getTypefaceForFont (f);
}

juce::Font UiTypography::LookAndFeel::getTextButtonFont (juce::TextButton& b, int h)
{
    // Each getter takes the framework default only for its size, scale and kerning, and then swaps
    // in a fixed weight. Labels are the exception: they keep the weight their own font already
    // has.
    return restyle (juce::LookAndFeel_V4::getTextButtonFont (b, h), Weight::Medium);
}

juce::Font UiTypography::LookAndFeel::getComboBoxFont (juce::ComboBox& box)
{
    return restyle (juce::LookAndFeel_V4::getComboBoxFont (box), Weight::Medium);
}

juce::Font UiTypography::LookAndFeel::getLabelFont (juce::Label& label)
{
    return restyle (label.getFont(), weightOf (label.getFont(), true));
}

juce::Font UiTypography::LookAndFeel::getPopupMenuFont()
{
    return restyle (juce::LookAndFeel_V4::getPopupMenuFont(), Weight::Regular);
}

juce::Font UiTypography::LookAndFeel::getMenuBarFont (juce::MenuBarComponent& bar, int index, const juce::String& text)
{
    return restyle (juce::LookAndFeel_V4::getMenuBarFont (bar, index, text), Weight::Medium);
}

juce::Font UiTypography::LookAndFeel::getTabButtonFont (juce::TabBarButton& b, float h)
{
    return restyle (juce::LookAndFeel_V4::getTabButtonFont (b, h), Weight::SemiBold);
}

juce::Font UiTypography::LookAndFeel::getSliderPopupFont (juce::Slider& s)
{
    return restyle (juce::LookAndFeel_V4::getSliderPopupFont (s), Weight::Medium);
}

juce::Font UiTypography::LookAndFeel::getAlertWindowTitleFont()
{
    return restyle (juce::LookAndFeel_V4::getAlertWindowTitleFont(), Weight::SemiBold);
}

juce::Font UiTypography::LookAndFeel::getAlertWindowMessageFont()
{
    return restyle (juce::LookAndFeel_V4::getAlertWindowMessageFont(), Weight::Regular);
}

juce::Font UiTypography::LookAndFeel::getAlertWindowFont()
{
    return restyle (juce::LookAndFeel_V4::getAlertWindowFont(), Weight::Regular);
}

void UiTypography::LookAndFeel::fillTextEditorBackground (juce::Graphics& g, int width, int height,
                                                          juce::TextEditor& editor)
{
    // Text editors take their text's font from their own setFont, which bypasses the look and
    // feel: bring it into the family the first time the editor paints.
    const auto current = editor.getFont();
    // Works out the current weight, checking Medium before SemiBold. If the font already uses that
    // exact face nothing is reapplied, so later paints cost only this check. Passing true also
    // sets the font used for text typed afterwards.
    const auto weight = usesWeight (current, Weight::Medium)
                          ? Weight::Medium
                          : (usesWeight (current, Weight::SemiBold) ? Weight::SemiBold : Weight::Regular);
    if (! usesWeight (current, weight))
        editor.applyFontToAllText (restyle (current, weight), true);
    juce::LookAndFeel_V4::fillTextEditorBackground (g, width, height, editor);
}

juce::TextLayout UiTypography::LookAndFeel::layoutTooltip (const juce::String& text)
{
    // Lines are balanced within 400 pixels, so a long tip wraps into lines of similar length
    // rather than one full line and a short remainder.
    constexpr float maxWidth = 400.0f;
    juce::AttributedString s;
    s.setJustification (juce::Justification::centred);
    s.append (text, font (13.0f, Weight::Regular), findColour (juce::TooltipWindow::textColourId));
    juce::TextLayout layout;
    layout.createLayoutWithBalancedLineLengths (s, maxWidth);
    return layout;
}

juce::Rectangle<int> UiTypography::LookAndFeel::getTooltipBounds (const juce::String& tipText,
                                                                  juce::Point<int> screenPos,
                                                                  juce::Rectangle<int> parentArea)
{
    // Uses the same layout as drawTooltip, so the box fits the text drawn into it. It adds 14
    // pixels to the width and 6 to the height as padding.
    const auto layout = layoutTooltip (tipText);
    const auto w = static_cast<int> (layout.getWidth()) + 14;
    const auto h = static_cast<int> (layout.getHeight()) + 6;
    // The tip goes to the side of the pointer facing the area's centre. For example, with the
    // centre at x 500, the pointer at x 700 and w 200, x = 700 - 200 - 12 = 488. constrainedWithin
    // then pulls the box back inside the area.
    const auto x = parentArea.getCentreX() < screenPos.x ? screenPos.x - w - 12 : screenPos.x + 24;
    const auto y = parentArea.getCentreY() < screenPos.y ? screenPos.y - h - 6 : screenPos.y + 6;
    return juce::Rectangle<int> (x, y, w, h).constrainedWithin (parentArea);
}

void UiTypography::LookAndFeel::drawTooltip (juce::Graphics& g, const juce::String& text, int width, int height)
{
    const juce::Rectangle<float> area (0.0f, 0.0f, static_cast<float> (width), static_cast<float> (height));
    g.setColour (findColour (juce::TooltipWindow::backgroundColourId));
    g.fillRoundedRectangle (area, 5.0f);
    g.setColour (findColour (juce::TooltipWindow::outlineColourId));
    // The outline is inset by half a pixel, like the buttons, and its size is clamped at zero.
    g.drawRoundedRectangle (0.5f, 0.5f, std::max (0.0f, area.getWidth() - 1.0f),
                            std::max (0.0f, area.getHeight() - 1.0f), 5.0f, 1.0f);
    layoutTooltip (text).draw (g, area);
}

} // namespace corvale

#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>

namespace corvale
{

// One typeface family in three weights for every text of the window, made from the embedded
// Inter faces on first use. When they cannot be used, all three weights share one system face
// and one line is logged; nothing fails. Message thread.
class UiTypography
{
public:
    enum class Weight : int
    {
        Regular = 0,
        Medium = 1,
        SemiBold = 2
    };

    // The face of that weight at the given height. Every font of the window is made here, so
    // this is where tabular figures ("tnum") get switched on once the framework can set
    // OpenType features; until then figures keep Inter's proportional widths.
    static juce::Font font (float height, Weight weight);
    // `font` at the given font's height, keeping its horizontal scale and extra kerning.
    static juce::Font restyle (const juce::Font& font, Weight weight);
    // Whether the font's typeface is the very face of that weight.
    static bool usesWeight (const juce::Font& font, Weight weight);
    static bool interAvailable();

    // Routes every font the framework asks for through the three faces.
    class LookAndFeel : public juce::LookAndFeel_V4
    {
    public:
        juce::Typeface::Ptr getTypefaceForFont (const juce::Font& font) override;
        juce::Font getTextButtonFont (juce::TextButton& button, int buttonHeight) override;
        juce::Font getComboBoxFont (juce::ComboBox& box) override;
        juce::Font getLabelFont (juce::Label& label) override;
        juce::Font getPopupMenuFont() override;
        juce::Font getMenuBarFont (juce::MenuBarComponent& menuBar, int itemIndex, const juce::String& itemText) override;
        juce::Font getTabButtonFont (juce::TabBarButton& button, float height) override;
        juce::Font getSliderPopupFont (juce::Slider& slider) override;
        juce::Font getAlertWindowTitleFont() override;
        juce::Font getAlertWindowMessageFont() override;
        juce::Font getAlertWindowFont() override;

        void fillTextEditorBackground (juce::Graphics& g, int width, int height, juce::TextEditor& editor) override;
        juce::Rectangle<int> getTooltipBounds (const juce::String& tipText, juce::Point<int> screenPos,
                                               juce::Rectangle<int> parentArea) override;
        void drawTooltip (juce::Graphics& g, const juce::String& text, int width, int height) override;

    private:
        juce::TextLayout layoutTooltip (const juce::String& text);
    };

    // The three faces in use, by weight, and whether they are the real Inter faces.
    struct Faces
    {
        std::array<juce::Typeface::Ptr, 3> byWeight;
        bool inter = false;
    };
    // Keeps the given faces when all three are Inter; otherwise puts one fallback face into
    // every slot and logs which one.
    static Faces chooseFaces (std::array<juce::Typeface::Ptr, 3> embedded);

private:
    static const Faces& faces();
};

} // namespace corvale

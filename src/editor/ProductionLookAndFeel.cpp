/*
 * Draws the window's controls in one dark scheme. The constructor sets the framework colour IDs
 * once. The button overrides read each button's style property through styleOf to pick fill and
 * outline, then adjust for enabled, hover, pressed and focus state. Drop-down lists and group
 * frames ignore the style property and always draw the same rounded shapes. A list's text label is
 * placed so it stays clear of the arrow drawn at the list's right edge.
 */
#include "editor/ProductionLookAndFeel.h"

#include "editor/EditorPalette.h"

namespace corvale
{

namespace
{

using namespace EditorPalette;
using W = UiTypography::Weight;

// Reads the component's style property as text. A component without the property matches none of
// the named styles, so it gets the default drawing.
juce::String styleOf (const juce::Component& c)
{
    return c.getProperties()[ProductionLookAndFeel::styleProperty].toString();
}

} // namespace

ProductionLookAndFeel::ProductionLookAndFeel()
{
    // The dark scheme is set first so that the setColour calls after it override its entries,
    // rather than being overridden by them.
    setColourScheme (getDarkColourScheme());
    setColour (juce::TextButton::buttonColourId, juce::Colour (0xff20262e));
    setColour (juce::TextButton::buttonOnColourId, juce::Colour (0xff55307c));
    setColour (juce::ComboBox::backgroundColourId, juce::Colour (0xff10151a));
    setColour (juce::ComboBox::outlineColourId, borderColour);
    setColour (juce::TextEditor::backgroundColourId, juce::Colour (0xff10151a));
    setColour (juce::TextEditor::outlineColourId, borderColour);
    setColour (juce::TextEditor::focusedOutlineColourId, purpleColour);
    setColour (juce::GroupComponent::outlineColourId, juce::Colour (0xff5f6875));
    setColour (juce::PopupMenu::backgroundColourId, juce::Colour (0xff151a20));
    setColour (juce::PopupMenu::highlightedBackgroundColourId, juce::Colour (0xff352248));
}

// The colour argument is not used. Fill and outline come only from the style property, so a
// button's own buttonColourId does not show here.
void ProductionLookAndFeel::drawButtonBackground (juce::Graphics& g, juce::Button& button, const juce::Colour&,
                                                  bool highlighted, bool down)
{
    const auto style = styleOf (button);
    auto fill = juce::Colour (0xff20262e);
    auto outline = borderColour;
    if (style == "primary")
    {
        fill = purpleColour;
        outline = purpleColour.brighter (0.18f);
    }
    else if (style == "link")
    {
        // A link has neither fill nor outline. The transparency checks below then skip both, so a
        // link draws at most the focus ring.
        fill = outline = juce::Colours::transparentBlack;
    }
    else if (style == "disclosure")
    {
        fill = juce::Colour (0xff12171d);
        outline = borderColour.withAlpha (0.78f);
    }

    const bool enabled = button.isEnabled();
    // Disabled buttons are dimmed by multiplying alpha, so each style keeps its hue. Hover and
    // press apply only when the button is enabled. Press comes after hover, so a pressed button
    // under the pointer is first brightened and then darkened.
    const float alpha = enabled ? 1.0f : 0.38f;
    if (highlighted && enabled)
        fill = fill.brighter (0.07f);
    if (down && enabled)
        fill = fill.darker (0.1f);

    const auto bounds = button.getLocalBounds().toFloat();
    // The rectangle is inset by half a pixel so the 1-pixel stroke lands on whole pixels. Its size
    // is clamped at zero so a tiny button never gets a negative size. A 100 by 30 button gives r =
    // (0.5, 0.5, 99, 29).
    const juce::Rectangle<float> r (0.5f, 0.5f, std::max (0.0f, bounds.getWidth() - 1.0f),
                                    std::max (0.0f, bounds.getHeight() - 1.0f));
    if (! fill.isTransparent())
    {
        g.setColour (fill.withMultipliedAlpha (alpha));
        g.fillRoundedRectangle (r, 6.0f);
    }
    if (! outline.isTransparent())
    {
        g.setColour (outline.withMultipliedAlpha (alpha));
        g.drawRoundedRectangle (r, 6.0f, 1.0f);
    }
    // Passing true also counts focus held by a child. The ring sits 2 pixels inside the outline
    // with a smaller corner radius, so it follows the outer shape.
    if (button.hasKeyboardFocus (true))
    {
        g.setColour (juce::Colours::white.withAlpha (0.88f));
        g.drawRoundedRectangle (r.reduced (2.0f), 4.5f, 1.5f);
    }
}

void ProductionLookAndFeel::drawButtonText (juce::Graphics& g, juce::TextButton& button, bool, bool)
{
    // Link buttons get accent-coloured 13-point text with a 2-pixel inset. Other buttons get white
    // 14-point text inset 10 pixels on each side. Passing one line to drawFittedText shrinks or
    // truncates text that does not fit rather than wrapping it.
    const bool link = styleOf (button) == "link";
    const auto colour = link ? purpleColour : juce::Colours::white.withAlpha (0.92f);
    g.setColour (colour.withMultipliedAlpha (button.isEnabled() ? 1.0f : 0.42f));
    g.setFont (UiTypography::font (link ? 13.0f : 14.0f, W::Medium));
    const auto area = button.getLocalBounds().reduced (link ? 2 : 10, 2);
    g.drawFittedText (button.getButtonText(), area, juce::Justification::centred, 1);
}

// The arrow button's bounds are not used. The chevron is placed a fixed 19 pixels from the right
// edge, which agrees with the room positionComboBoxText leaves for it.
void ProductionLookAndFeel::drawComboBox (juce::Graphics& g, int width, int height, bool isButtonDown, int, int, int,
                                          int, juce::ComboBox& box)
{
    const bool enabled = box.isEnabled();
    const juce::Rectangle<float> r (0.5f, 0.5f, static_cast<float> (width) - 1.0f, static_cast<float> (height) - 1.0f);

    auto background = juce::Colour (0xff0f1419);
    if (isButtonDown && enabled)
        background = background.brighter (0.07f);
    g.setColour (background.withMultipliedAlpha (enabled ? 1.0f : 0.62f));
    g.fillRoundedRectangle (r, 6.0f);

    // Keyboard focus swaps the outline to the accent colour instead of adding a separate ring, as
    // buttons do.
    const auto outline = box.hasKeyboardFocus (true) ? purpleColour : borderColour;
    g.setColour (outline.withMultipliedAlpha (enabled ? 1.0f : 0.55f));
    g.drawRoundedRectangle (r, 6.0f, 1.0f);

    // The chevron is 10 pixels wide and 5 tall, centred on (cx, cy). Integer division keeps cy on
    // a whole pixel: a height of 27 gives cy = 13.
    const auto cx = static_cast<float> (width - 19);
    const auto cy = static_cast<float> (height / 2);
    juce::Path arrow;
    arrow.startNewSubPath (cx - 5.0f, cy - 2.5f);
    arrow.lineTo (cx, cy + 2.5f);
    arrow.lineTo (cx + 5.0f, cy - 2.5f);
    g.setColour (juce::Colours::lightgrey.withAlpha (enabled ? 0.86f : 0.38f));
    g.strokePath (arrow, juce::PathStrokeType (1.8f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
}

void ProductionLookAndFeel::positionComboBoxText (juce::ComboBox& box, juce::Label& label)
{
    // The label leaves 12 pixels on the left and 30 on the right. For a 200 by 28 box the label
    // spans x 12 to 170, six pixels before the chevron, which starts at x 176.
    label.setBounds (12, 1, box.getWidth() - 42, box.getHeight() - 2);
    label.setFont (UiTypography::font (14.0f, W::Medium));
    label.setColour (juce::Label::textColourId, juce::Colours::white.withAlpha (box.isEnabled() ? 0.92f : 0.5f));
}

// The title text and justification are not used. A group draws only a filled, outlined panel, so
// no title ever appears in the frame.
void ProductionLookAndFeel::drawGroupComponentOutline (juce::Graphics& g, int width, int height, const juce::String&,
                                                       const juce::Justification&, juce::GroupComponent&)
{
    const juce::Rectangle<float> r (0.5f, 0.5f, static_cast<float> (width) - 1.0f, static_cast<float> (height) - 1.0f);
    g.setColour (panelColour);
    g.fillRoundedRectangle (r, 7.0f);
    g.setColour (borderColour);
    g.drawRoundedRectangle (r, 7.0f, 1.0f);
}

} // namespace corvale

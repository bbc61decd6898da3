/*
 * Runs the modal confirmation. show fills the labels, stores the completion and makes the overlay
 * visible; resolve is reached from either button or from Escape, and it hides the overlay and
 * calls the stored completion once. Visibility is the only open state, so a second show while open
 * answers false, and resolve while hidden does nothing. resized centres a panel in the full bounds
 * and stacks the parts inside it; paint draws the backdrop, the panel and the title rule from
 * those bounds.
 */
#include "editor/ConfirmationOverlay.h"

#include "editor/EditorPalette.h"
#include "editor/ProductionLookAndFeel.h"
#include "editor/UiTypography.h"

namespace corvale
{

using namespace EditorPalette;
using W = UiTypography::Weight;

ConfirmationOverlay::ConfirmationOverlay()
{
    setName ("Corvale confirmation");
    // Taking clicks for itself and its children keeps clicks on the dimmed backdrop from reaching
    // the controls beneath it.
    setInterceptsMouseClicks (true, true);
    setWantsKeyboardFocus (true);
    setFocusContainerType (juce::Component::FocusContainerType::keyboardFocusContainer);

    titleLabel.setFont (UiTypography::font (18.0f, W::SemiBold));
    titleLabel.setColour (juce::Label::textColourId, purpleColour);
    messageLabel.setFont (UiTypography::font (13.5f, W::Regular));
    messageLabel.setColour (juce::Label::textColourId, juce::Colours::lightgrey.withAlpha (0.92f));
    messageLabel.setJustificationType (juce::Justification::topLeft);
    confirmButton.getProperties().set (ProductionLookAndFeel::styleProperty, "primary");
    cancelButton.getProperties().set (ProductionLookAndFeel::styleProperty, "secondary");
    confirmButton.onClick = [this] { resolve (true); };
    cancelButton.onClick = [this] { resolve (false); };

    for (auto* child : std::initializer_list<juce::Component*> { &titleLabel, &messageLabel, &confirmButton, &cancelButton })
        addAndMakeVisible (child);
    setVisible (false);
}

ConfirmationOverlay::~ConfirmationOverlay() = default;

void ConfirmationOverlay::show (const juce::String& title, const juce::String& message,
                                const juce::String& confirmText, std::function<void (bool)> onAnswer)
{
    // Refusing leaves the open dialog's completion untouched, and the new caller learns at once
    // that nothing was confirmed.
    if (isVisible())
    {
        if (onAnswer)
            onAnswer (false);
        return;
    }
    titleLabel.setText (title, juce::dontSendNotification);
    messageLabel.setText (message, juce::dontSendNotification);
    confirmButton.setButtonText (confirmText);
    completion = std::move (onAnswer);
    setVisible (true);
    toFront (false);
    // Focus can only be grabbed while the overlay is actually on screen.
    if (isShowing())
        confirmButton.grabKeyboardFocus();
    resized();
}

void ConfirmationOverlay::resolve (bool answer)
{
    if (! isVisible())
        return;
    // The completion is moved out and the overlay hidden before the call, so a completion that
    // calls show again finds the dialog closed and keeps its new completion.
    auto answerTo = std::move (completion);
    completion = nullptr;
    setVisible (false);
    if (answerTo)
        answerTo (answer);
}

bool ConfirmationOverlay::keyPressed (const juce::KeyPress& key)
{
    if (key == juce::KeyPress::escapeKey && isVisible())
    {
        resolve (false);
        return true;
    }
    return false;
}

void ConfirmationOverlay::resized()
{
    const auto area = getLocalBounds();
    const auto w = area.getWidth(), h = area.getHeight();
    // Example: a 400 x 300 window gives a 360 x 190 panel; a side shorter than 42 pixels collapses
    // to 1 pixel rather than going negative.
    const auto panelW = w < 42 ? 1 : std::min (364, w - 40);
    const auto panelH = h < 42 ? 1 : std::min (190, h - 40);
    panelBounds = { area.getX() + (w - panelW) / 2, area.getY() + (h - panelH) / 2, panelW, panelH };

    const auto innerW = std::max (0, panelW - 44);
    const auto innerH = std::max (0, panelH - 36);
    const auto innerX = panelBounds.getX() + 22;
    const auto innerY = panelBounds.getY() + 18;

    const auto titleH = std::min (28, innerH);
    // The strips are carved in order (title, gap, buttons, message), each capped by what is left,
    // so a short panel loses message height first; a 190-high panel has innerH 154, giving 28, 12,
    // 32 and 82.
    const auto gap = std::min (12, innerH - titleH);
    const auto buttonH = std::min (32, innerH - titleH - gap);
    const auto messageH = innerH - titleH - gap - buttonH;
    const auto messageY = innerY + titleH + gap;
    titleLabel.setBounds (innerX, innerY, innerW, titleH);

    const auto buttonY = messageY + messageH;
    const auto cancelW = std::min (84, innerW);
    cancelButton.setBounds (innerX + innerW - cancelW, buttonY, cancelW, buttonH);
    const auto buttonGap = std::min (8, innerW - cancelW);
    const auto confirmW = std::min (120, innerW - cancelW - buttonGap);
    // Both buttons are right-aligned with Confirm left of Cancel; a 316-wide interior gives Cancel
    // 84, the gap 8 and Confirm 120.
    confirmButton.setBounds (cancelButton.getX() - buttonGap - confirmW, buttonY, confirmW, buttonH);

    messageLabel.setBounds (innerX, messageY, innerW, messageH - std::min (12, messageH));
}

void ConfirmationOverlay::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colours::black.withAlpha (0.68f));
    const auto p = panelBounds.toFloat();
    const juce::Rectangle<float> panel (p.getX() + 0.5f, p.getY() + 0.5f, std::max (0.0f, p.getWidth() - 1.0f),
                                        std::max (0.0f, p.getHeight() - 1.0f));
    g.setColour (panelColour);
    g.fillRoundedRectangle (panel, 7.0f);
    g.setColour (borderColour);
    g.drawRoundedRectangle (panel, 7.0f, 1.0f);

    g.setColour (purpleColour.withAlpha (0.7f));
    // The rule sits five pixels below wherever resized placed the title.
    const auto lineY = static_cast<float> (titleLabel.getBottom() + 5);
    g.drawHorizontalLine (static_cast<int> (lineY), p.getX() + 22.0f, p.getRight() - 22.0f);
}

} // namespace corvale

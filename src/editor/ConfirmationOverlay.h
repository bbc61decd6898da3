#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

namespace corvale
{

// A modal question drawn over the whole window: a title, a message and two buttons. It
// answers its completion once, with true for the confirm button and false for Cancel or
// Escape. Message thread.
class ConfirmationOverlay : public juce::Component
{
public:
    ConfirmationOverlay();
    ~ConfirmationOverlay() override;

    void paint (juce::Graphics& g) override;
    bool keyPressed (const juce::KeyPress& key) override;
    void resized() override;

    // Opens the dialog, or answers false at once when one is already open (the open one stays).
    void show (const juce::String& title, const juce::String& message, const juce::String& confirmText,
               std::function<void (bool)> onAnswer);
    // Closes the dialog and delivers the answer; does nothing while hidden.
    void resolve (bool answer);

    juce::Label titleLabel;
    juce::Label messageLabel;
    juce::TextButton confirmButton;
    juce::TextButton cancelButton { "Cancel" };
    juce::Rectangle<int> panelBounds;

private:
    std::function<void (bool)> completion;
};

} // namespace corvale

/*
 * Asks the editor to dismiss its popups when the window moves, changes native window or stops
 * showing. It acts only while its poll timer runs, so the timer doubles as the armed flag: arm
 * starts it, and the editor stops it once no list or menu is open.
 */
#include "editor/EditorPopupMovementWatcher.h"

#include "editor/FeasibilityPluginEditor.h"

namespace corvale
{

EditorPopupMovementWatcher::EditorPopupMovementWatcher (FeasibilityPluginEditor& owner)
    : juce::ComponentMovementWatcher (&owner), editor (&owner)
{
}

void EditorPopupMovementWatcher::arm()
{
    popupAnchor = editor->getScreenPosition();
    startTimerHz (pollHz);
}

void EditorPopupMovementWatcher::detectMovement()
{
    if (isTimerRunning() && editor->getScreenPosition() != popupAnchor)
        editor->dismissPopups();
}

void EditorPopupMovementWatcher::componentMovedOrResized (bool wasMoved, bool)
{
    if (wasMoved)
        detectMovement();
}

void EditorPopupMovementWatcher::componentPeerChanged()
{
    if (isTimerRunning())
        editor->dismissPopups();
}

void EditorPopupMovementWatcher::componentVisibilityChanged()
{
    if (isTimerRunning() && ! editor->isShowing())
        editor->dismissPopups();
}

void EditorPopupMovementWatcher::timerCallback()
{
    detectMovement();
}

} // namespace corvale

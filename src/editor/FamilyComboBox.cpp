/*
 * Arms the editor's popup watcher as a list, not a menu, before the list appears.
 */
#include "editor/FamilyComboBox.h"

#include "editor/FeasibilityPluginEditor.h"

namespace corvale
{

void FamilyComboBox::showPopup()
{
    editor->popupOpening (false);
    juce::ComboBox::showPopup();
}

} // namespace corvale

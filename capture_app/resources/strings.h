// The texts of ZorvCap's resources, as the program shows them (spellings
// included: they are what users of the original program know).
#pragma once

#include <string>
#include <vector>

namespace zorvcap {

inline constexpr const char* kAppTitle = "ZorvCap";                 // string 57344
inline constexpr const char* kIdleMessage = "Ready";                // string 57345
inline constexpr const char* kDocTemplate = "ZorvCap\n\nZorvCa\n\n\nZorvCap.Document\nZorvCa Document";  // 128
inline constexpr const char* kRegistryKey = "Local AppWizard-Generated Applications";

// Command string of `id`: status-bar prompt, then after "\n" the tool tip;
// empty when the command has none.
std::string CommandString(int id);
std::string CommandPrompt(int id);
std::string CommandToolTip(int id);

struct MenuItem {
  std::string text;  // empty: separator
  int id;
};
struct MenuPopup {
  std::string title;
  std::vector<MenuItem> items;
};
// Menu resource 128, in order.
const std::vector<MenuPopup>& MainMenu();

// Tool bar resource 128, left to right; 0 marks a separator.
const std::vector<int>& ToolBarButtons();

}  // namespace zorvcap

/*
 * Holds the program's command texts, its menu layout and its tool bar order as static tables that
 * are built on first use. CommandString looks an id up in a map, and CommandPrompt and
 * CommandToolTip split that text at its first newline. MainMenu and ToolBarButtons return
 * references to tables that live for the rest of the run.
 */
#include "resources/strings.h"

#include <map>

#include "resources/resource.h"

namespace zorvcap {

std::string CommandString(int id) {
  // Built once, on the first call. An id not in the table, such as ID_CAPTURE_STOP, gives an empty
  // string, so it has neither a prompt nor a tool tip.
  static const std::map<int, std::string> strings = {
      {ID_CAPTURE_SINGLEFRAME, "Signel Frame\nSignel Frame"},
      {ID_CAPTURE_SETUP, "Captrue Setup\nCapture Setup"},
      {ID_CAPTURE_VIDEO, "Capture Video\nCapture Video"},
      {ID_OPTIONS_VIDEOSOURCE, "Video Source\nVideo Source"},
      {ID_OPTIONS_COLORSETUP, "Color Setup\nColor Setup"},
      {ID_FILE_SETCAPTUREFILE, "Set Capture File..."},
      {ID_FILE_SAVECAPTUREAS, "Save Capture Video As..."},
      {ID_FILE_SAVESINGLEFRAME, "Save Signel Frame"},
      {ID_VIEW_PREVIEW, "Perview\nPreview"},
      {ID_PLAYBACK, "Playback\nPlayback"},
      {ID_APP_ABOUT, "About\nAbout"},
      // The framework's own string for its exit command.
      {ID_APP_EXIT, "Quit the application; prompts to save documents\nExit"},
  };
  auto it = strings.find(id);
  return it == strings.end() ? std::string() : it->second;
}

std::string CommandPrompt(int id) {
  std::string s = CommandString(id);
  // With no newline, find gives npos and substr keeps the whole text, so "Set Capture File..." is
  // its own prompt.
  return s.substr(0, s.find('\n'));
}

std::string CommandToolTip(int id) {
  std::string s = CommandString(id);
  size_t nl = s.find('\n');
  // For example, "Perview\nPreview" gives the tool tip "Preview", while a text without a newline
  // gives an empty tool tip.
  return nl == std::string::npos ? std::string() : s.substr(nl + 1);
}

const std::vector<MenuPopup>& MainMenu() {
  // An item with empty text and id 0 is drawn as a separator. The Stop Capture item has no command
  // string, so it shows no prompt.
  static const std::vector<MenuPopup> menu = {
      {"&File",
       {{"&Set Capture File...", ID_FILE_SETCAPTUREFILE},
        {"Save Capture Video &As...", ID_FILE_SAVECAPTUREAS},
        {"Save Signel &Frame", ID_FILE_SAVESINGLEFRAME},
        {"", 0},
        {"E&xit", ID_APP_EXIT}}},
      {"&View", {{"&Preview", ID_VIEW_PREVIEW}}},
      {"&Options", {{"&Video Source", ID_OPTIONS_VIDEOSOURCE}, {"&Color Setup", ID_OPTIONS_COLORSETUP}}},
      {"&Capture",
       {{"Signel &Frame", ID_CAPTURE_SINGLEFRAME},
        {"Capture &Setup", ID_CAPTURE_SETUP},
        {"&Capture Video", ID_CAPTURE_VIDEO},
        {"Stop Capture", ID_CAPTURE_STOP}}},
      {"&Help", {{"&About", ID_APP_ABOUT}}},
  };
  return menu;
}

const std::vector<int>& ToolBarButtons() {
  // Each 0 is a separator gap, so this bar shows five buttons in three groups.
  static const std::vector<int> buttons = {ID_VIEW_PREVIEW, 0, ID_CAPTURE_SINGLEFRAME, ID_CAPTURE_VIDEO, 0,
                                           ID_PLAYBACK, ID_APP_ABOUT};
  return buttons;
}

}  // namespace zorvcap

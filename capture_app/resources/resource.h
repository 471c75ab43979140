// Resource and command identifiers of ZorvCap. The numbers are fixed: tests,
// menus and the command-update table all key on them.
#pragma once

namespace zorvcap {

// Resources.
constexpr int IDR_MAINFRAME = 128;  // menu, tool bar, accelerators, icon, document template
constexpr int IDD_ABOUTBOX = 100;
constexpr int IDD_VIDEO_SOURCE = 130;
constexpr int IDD_COLOR_SETUP = 132;
constexpr int IDD_CAPTURE_SETUP = 133;

// The program's own commands.
constexpr int ID_CAPTURE_SINGLEFRAME = 32771;
constexpr int ID_CAPTURE_SETUP = 32772;
constexpr int ID_CAPTURE_VIDEO = 32773;
constexpr int ID_OPTIONS_VIDEOSOURCE = 32774;
constexpr int ID_OPTIONS_COLORSETUP = 32775;
constexpr int ID_FILE_SETCAPTUREFILE = 32776;
constexpr int ID_FILE_SAVECAPTUREAS = 32777;
constexpr int ID_FILE_SAVESINGLEFRAME = 32778;
constexpr int ID_CAPTURE_STOP = 32779;
constexpr int ID_VIEW_PREVIEW = 32780;
constexpr int ID_PLAYBACK = 32783;

// The framework's commands.
constexpr int ID_FILE_NEW = 57600;
constexpr int ID_FILE_OPEN = 57601;
constexpr int ID_FILE_SAVE = 57603;
constexpr int ID_FILE_PRINT_SETUP = 57606;
constexpr int ID_FILE_PRINT = 57607;
constexpr int ID_FILE_PRINT_DIRECT = 57608;
constexpr int ID_FILE_PRINT_PREVIEW = 57609;
constexpr int ID_APP_ABOUT = 57664;
constexpr int ID_APP_EXIT = 57665;
constexpr int AFX_IDW_TOOLBAR = 59392;
constexpr int AFX_IDW_STATUS_BAR = 59393;

// Strings.
constexpr int AFX_IDS_APP_TITLE = 57344;
constexpr int AFX_IDS_IDLEMESSAGE = 57345;

// Dialog controls.
constexpr int IDOK_BUTTON = 1;
constexpr int IDCANCEL_BUTTON = 2;
constexpr int IDC_VIDEO_STANDARD = 1001;
constexpr int IDC_COMPOSITE = 1002;
constexpr int IDC_SVIDEO = 1003;
constexpr int IDC_BRIGHTNESS = 1004;
constexpr int IDC_CONTRAST = 1006;
constexpr int IDC_SATURATION = 1007;
constexpr int IDC_HUE = 1008;
constexpr int IDC_DEFAULT = 1009;
constexpr int IDC_BRIGHTNESS_VALUE = 1010;
constexpr int IDC_CONTRAST_VALUE = 1011;
constexpr int IDC_SATURATION_VALUE = 1012;
constexpr int IDC_HUE_VALUE = 1013;
constexpr int IDC_USE_TIME_LIMIT = 1014;
constexpr int IDC_TIME_LIMIT = 1015;
constexpr int IDC_VIDEO_FORMAT = 1016;
constexpr int IDC_CAPTURE_AUDIO = 1017;
constexpr int IDC_AUDIO_QUALITY = 1018;

}  // namespace zorvcap

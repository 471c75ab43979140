// Private profile files: where they live, how they read, what a write keeps.
#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <cstring>

#include "os_fixture.h"

using namespace zorv_os_test;
using platform::os::ConfigFolder;

namespace {

// Every bare profile name such as "ZorvCap.ini" resolves inside root_/config, because
// ZORV_CONFIG_DIR is set before any profile call is made.
class ProfileTest : public OsTest {
 protected:
  void SetUp() override {
    OsTest::SetUp();
    config_ = root_ + "/config";
    setenv("ZORV_CONFIG_DIR", config_.c_str(), 1);
    ConfigFolder();
    ini_ = config_ + "/ZorvCap.ini";
  }
  // Gives the call `size` bytes followed by 8 guard '#' bytes and checks that the guard is
  // untouched. It returns the first n bytes, so embedded terminators in section or key lists are
  // kept.
  std::string Get(const char* section, const char* key, const char* fallback = "?", const char* file = "ZorvCap.ini",
                  DWORD size = 80) {
    std::string out(size + 8, '#');
    const DWORD n = GetPrivateProfileStringA(section, key, fallback, out.data(), size, file);
    EXPECT_EQ(out.substr(size), std::string(8, '#'));
    return out.substr(0, n);
  }
  // Returns the sorted folder names, excluding "." and "..". Tests use it to show that no
  // temporary file or second spelling of a file was left behind.
  std::vector<std::string> ConfigEntries() {
    std::vector<std::string> names;
    DIR* dir = opendir(config_.c_str());
    while (dirent* e = readdir(dir))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string config_, ini_;
};

// Names one after another, each with its terminator.
std::string Multi(std::initializer_list<const char*> names) {
  // A trailing terminator follows each name, including the last. The list's closing second
  // terminator is not part of the returned count, so it is not added here.
  std::string all;
  for (const char* name : names) all += std::string(name) + '\0';
  return all;
}

// As a user or an older version of the program may have left it.
const char kHandWritten[] =
    "; ZorvCap settings\n"
    "[ColorSetup]\n"
    "Brightness=140\n"
    "  contrast =  99  \n"
    "Hue=\"  7 \"\n"
    "Saturation=\n"
    "\n"
    "[Other]\n"
    "Brightness=1\n"
    "# a line without an equals sign\n"
    "[videoformat]\n"
    "VideoFmt=0\n";

TEST_F(ProfileTest, MissingFileOrKeyGivesTheDefault) {
  EXPECT_EQ(Get("ColorSetup", "Brightness", "128"), "128");
  // A null default reads back as an empty string.
  EXPECT_EQ(Get("ColorSetup", "Brightness", nullptr), "");
  EXPECT_EQ(Get("ColorSetup", "Brightness", "128   "), "128");  // the default's trailing blanks go
  EXPECT_EQ(GetPrivateProfileIntA("SourceSelect", "Source", 1, "ZorvCap.ini"), 1u);
  // A negative default comes back wrapped to UINT, as -3 converted to unsigned.
  EXPECT_EQ(GetPrivateProfileIntA("SourceSelect", "Source", -3, "ZorvCap.ini"), static_cast<UINT>(-3));
  EXPECT_FALSE(Exists(ini_));  // reading creates nothing

  WriteText(ini_, kHandWritten);
  EXPECT_EQ(Get("ColorSetup", "Source", "dflt"), "dflt");
  EXPECT_EQ(Get("SourceSelect", "Brightness", "dflt"), "dflt");
  EXPECT_EQ(Get("ColorSetup", "Saturation", "dflt"), "");  // present and empty is not missing
}

// Section and key names match regardless of case, and blanks around a section name are ignored. A
// quoted value loses its quotes but keeps the blanks inside them, so the Hue value is "  7 ".
TEST_F(ProfileTest, SectionsAndKeysIgnoreCaseAndValuesAreTrimmed) {
  WriteText(ini_, kHandWritten);
  struct Case {
    const char *section, *key, *value;
  };
  for (const Case& c : {Case{"ColorSetup", "Brightness", "140"}, Case{"COLORSETUP", "brightness", "140"},
                        Case{" colorsetup ", "CONTRAST", "99"}, Case{"ColorSetup", "Hue", "  7 "},
                        Case{"Other", "BRIGHTNESS", "1"}, Case{"VideoFormat", "VideoFmt", "0"}})
    EXPECT_EQ(Get(c.section, c.key), c.value) << c.section << "/" << c.key;
  // The file name also matches regardless of case: "zorvcap.INI" reads ZorvCap.ini.
  EXPECT_EQ(GetPrivateProfileIntA("colorsetup", "contrast", 5, "zorvcap.INI"), 99u);
}

// The value is cut to size - 1 characters plus a terminator. A size of 80 keeps 79 'v' characters,
// while 101 fits all 100. A size of 1 leaves only the terminator, and a default is cut the same
// way ("a de" for size 5).
TEST_F(ProfileTest, ValuesAreCutToTheBuffer) {
  const std::string longValue(100, 'v');
  ASSERT_TRUE(WritePrivateProfileStringA("S", "K", longValue.c_str(), "ZorvCap.ini"));
  EXPECT_EQ(Get("S", "K", "", "ZorvCap.ini", 80), std::string(79, 'v'));
  EXPECT_EQ(Get("S", "K", "", "ZorvCap.ini", 101), longValue);
  EXPECT_EQ(Get("S", "K", "", "ZorvCap.ini", 1), "");
  EXPECT_EQ(Get("S", "missing", "a default that is long", "ZorvCap.ini", 5), "a de");
  char untouched = '#';
  // With a size of 0, the call returns 0 and writes nothing, not even a terminator.
  EXPECT_EQ(GetPrivateProfileStringA("S", "K", "", &untouched, 0, "ZorvCap.ini"), 0u);
  EXPECT_EQ(untouched, '#');
}

// A replaced key keeps its indent and its original spelling, while the blanks around '=' are
// dropped. A new key goes after the section's last key line, ahead of the blank line. A new
// section is added at the end of the file. The [videoformat] header keeps its lowercase spelling.
TEST_F(ProfileTest, WritesKeepEverythingElse) {
  WriteText(ini_, kHandWritten);
  ASSERT_TRUE(WritePrivateProfileStringA("colorsetup", "CONTRAST", "100", "ZorvCap.ini"));
  ASSERT_TRUE(WritePrivateProfileStringA("ColorSetup", "Gamma", "2", "ZorvCap.ini"));
  ASSERT_TRUE(WritePrivateProfileStringA("VideoFormat", "VideoFmt", "1", "ZorvCap.ini"));
  ASSERT_TRUE(WritePrivateProfileStringA("SourceSelect", "Source", "0", "ZorvCap.ini"));
  // A null value deletes the key. Deleting a key that does not exist still succeeds.
  ASSERT_TRUE(WritePrivateProfileStringA("Other", "Brightness", nullptr, "ZorvCap.ini"));  // delete a key
  ASSERT_TRUE(WritePrivateProfileStringA("Other", "Nothing", nullptr, "ZorvCap.ini"));     // nothing to delete
  EXPECT_EQ(ReadText(ini_),
            "; ZorvCap settings\n"
            "[ColorSetup]\n"
            "Brightness=140\n"
            "  contrast=100\n"
            "Hue=\"  7 \"\n"
            "Saturation=\n"
            "Gamma=2\n"
            "\n"
            "[Other]\n"
            "# a line without an equals sign\n"
            "[videoformat]\n"
            "VideoFmt=1\n"
            "[SourceSelect]\n"
            "Source=0\n");
  // A null key deletes the whole section, including its header and the comment line inside it, as
  // the list below shows.
  ASSERT_TRUE(WritePrivateProfileStringA("OTHER", nullptr, nullptr, "ZorvCap.ini"));  // delete a section
  EXPECT_EQ(Get(nullptr, nullptr, "", "ZorvCap.ini", 200), Multi({"ColorSetup", "videoformat", "SourceSelect"}));
  EXPECT_EQ(Get("colorsetup", nullptr, "", "ZorvCap.ini", 200),
            Multi({"Brightness", "contrast", "Hue", "Saturation", "Gamma"}));
  // A list that does not fit is cut and still ends in two terminators.
  char list[8];
  // A list cut to 8 bytes keeps "ColorS" and then two terminators. The count returned is 6, which
  // is the size minus 2.
  EXPECT_EQ(GetPrivateProfileStringA(nullptr, nullptr, "", list, sizeof list, "ZorvCap.ini"), 6u);
  EXPECT_EQ(std::string(list, 8), std::string("ColorS\0\0", 8));
}

// New lines follow the file's existing "\r\n" line ends. The name matches regardless of case, so
// both spellings update QCapture.ini and no second file is created.
TEST_F(ProfileTest, KeepsWindowsLineEndsAndTheFileNamesCase) {
  const std::string marker = config_ + "/QCapture.ini";
  WriteText(marker, "[QelCapture]\r\nInit=1\r\n");
  ASSERT_TRUE(WritePrivateProfileStringA("QelCapture", "Init", "0", "qcapture.INI"));
  ASSERT_TRUE(WritePrivateProfileStringA("New", "Key", "v", "QCAPTURE.ini"));
  EXPECT_EQ(ReadText(marker), "[QelCapture]\r\nInit=0\r\n[New]\r\nKey=v\r\n");
  EXPECT_EQ(ConfigEntries(), std::vector<std::string>{"QCapture.ini"});
}

TEST_F(ProfileTest, AWriteReplacesTheFileAtOnce) {
  WriteText(ini_, kHandWritten);
  int reader = open(ini_.c_str(), O_RDONLY);
  ASSERT_GE(reader, 0);
  struct stat before{};
  fstat(reader, &before);
  ASSERT_TRUE(WritePrivateProfileStringA("ColorSetup", "Brightness", "200", "ZorvCap.ini"));
  struct stat after{};
  ASSERT_EQ(stat(ini_.c_str(), &after), 0);
  // A new file took the name; one opened before still holds the old text whole.
  EXPECT_NE(before.st_ino, after.st_ino);
  std::string old(4096, '\0');
  old.resize(static_cast<size_t>(read(reader, old.data(), old.size())));
  close(reader);
  EXPECT_EQ(old, kHandWritten);
  EXPECT_EQ(Get("ColorSetup", "Brightness"), "200");
  EXPECT_EQ(ConfigEntries(), std::vector<std::string>{"ZorvCap.ini"});  // no temporary left
  // The file is left with mode 0644 and the folder with mode 0700.
  EXPECT_EQ(ModeOf(ini_), 0644u);
  EXPECT_EQ(ModeOf(config_), 0700u);
}

TEST_F(ProfileTest, RefusesWhatWouldChangeTheFileStructure) {
  WriteText(ini_, kHandWritten);
  struct Case {
    const char *section, *key, *value;
  };
  // Each of these would inject a line, close a header early, split a key, or leave a name empty.
  // Each is refused with ERROR_INVALID_PARAMETER, and the file stays byte for byte as it was.
  for (const Case& c : {Case{"ColorSetup", "Hue", "1\n[Evil]\nx=1"}, Case{"Color]Setup", "Hue", "1"},
                        Case{"ColorSetup", "Hue=2", "1"}, Case{"Color\nSetup", "Hue", "1"},
                        Case{"ColorSetup", "", "1"}, Case{"", "Hue", "1"}, Case{"ColorSetup", "\r", "1"}}) {
    EXPECT_FALSE(WritePrivateProfileStringA(c.section, c.key, c.value, "ZorvCap.ini")) << c.section << "/" << c.key;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
  // A null section with null key and null value is refused as well.
  EXPECT_FALSE(WritePrivateProfileStringA(nullptr, nullptr, nullptr, "ZorvCap.ini"));
  EXPECT_EQ(ReadText(ini_), kHandWritten);

  // A folder that cannot exist: the write fails and creates nothing.
  WriteText(root_ + "/afile", "x");
  // A regular file is used as a folder in the path, so the write fails with ERROR_PATH_NOT_FOUND.
  EXPECT_FALSE(WritePrivateProfileStringA("S", "K", "V", (root_ + "/afile/sub.ini").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

// A name with a drive or folder goes through MapPath, so the case of existing folders and files is
// matched: "settings\\Mine.ini" reaches Settings/Mine.ini. A POSIX path is matched the same way,
// and nothing lands in the config folder.
TEST_F(ProfileTest, FilesWithAFolderGoThroughTheDriveMap) {
  const std::string c = UseDrive('C', root_ + "/c");
  mkdir(c.c_str(), 0700);
  mkdir((c + "/Settings").c_str(), 0700);
  ASSERT_TRUE(WritePrivateProfileStringA("A", "B", "C", "c:\\settings\\Mine.ini"));
  EXPECT_EQ(ReadText(c + "/Settings/Mine.ini"), "[A]\nB=C\n");
  EXPECT_EQ(Get("a", "b", "", "C:\\SETTINGS\\MINE.INI"), "C");
  ASSERT_TRUE(WritePrivateProfileStringA("A", "B", "D", (c + "/settings/mine.ini").c_str()));
  EXPECT_EQ(ReadText(c + "/Settings/Mine.ini"), "[A]\nB=D\n");
  EXPECT_FALSE(Exists(config_ + "/Mine.ini"));
}

TEST_F(ProfileTest, IntegersReadAsTheSystemCallReadsThem) {
  struct Case {
    const char* text;
    UINT expected;
  };
  // The value is read the way the system call reads it. Leading blanks and a sign are accepted,
  // and "0x" means hex. Reading stops at the first non-digit, "abc" reads as 0, and an empty value
  // gives the default 77. "4294967297" wraps modulo 2^32 to 1, quotes are stripped, and "007" is
  // decimal.
  const Case cases[] = {
      {"42", 42},          {" -7", static_cast<UINT>(-7)}, {"+8", 8},         {"0x1F", 31},
      {"12abc", 12},       {"abc", 0},                     {"", 77},          {"4294967297", 1},
      {"\"15\"", 15},      {"007", 7},                     {"-0x10", static_cast<UINT>(-16)},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(WritePrivateProfileStringA("N", "V", c.text, "ZorvCap.ini"));
    EXPECT_EQ(GetPrivateProfileIntA("N", "V", 77, "ZorvCap.ini"), c.expected) << c.text;
  }
}

// An outside reader: Python's configparser must read back what was written.
TEST_F(ProfileTest, PythonReadsWhatWasWritten) {
  for (const char* key : {"Brightness", "Contrast", "Saturation", "Hue"})
    ASSERT_TRUE(WritePrivateProfileStringA("ColorSetup", key, "128", "ZorvCap.ini"));
  ASSERT_TRUE(WritePrivateProfileStringA("SourceSelect", "Source", "1", "ZorvCap.ini"));
  ASSERT_TRUE(WritePrivateProfileStringA("VideoFormat", "VideoFmt", "-3", "ZorvCap.ini"));
  // This write must replace Hue rather than add a second key, because configparser's strict
  // default raises an error on a duplicate option.
  ASSERT_TRUE(WritePrivateProfileStringA("colorsetup", "HUE", "9", "ZorvCap.ini"));
  const std::string command = "/usr/bin/python3 -c \"import configparser,sys; c=configparser.ConfigParser(); "
                              "c.read_file(open(sys.argv[1])); "
                              "print(';'.join(s+':'+','.join(k+'='+v for k,v in c[s].items()) for s in c.sections()))\" " +
                              ini_;
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char line[512] = {};
  ASSERT_NE(fgets(line, sizeof line, pipe), nullptr);
  // A status of 0 means Python parsed the file without raising an error.
  EXPECT_EQ(pclose(pipe), 0);
  EXPECT_STREQ(line,
               "ColorSetup:brightness=128,contrast=128,saturation=128,hue=9;SourceSelect:source=1;"
               "VideoFormat:videofmt=-3\n");
}

}  // namespace

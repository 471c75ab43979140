// Message boxes, file dialogs and shell open through scripted providers.
#include <chrono>
#include <cstring>
#include <thread>

#include "os_fixture.h"

using namespace zorv_os_test;
using namespace platform::os;

namespace {

// Maps drives C and E to folders under root_ and creates E:\clips and C:\Stills, the folders the
// dialog answers below point into.
class DialogTest : public OsTest {
 protected:
  void SetUp() override {
    OsTest::SetUp();
    c_ = UseDrive('C', root_ + "/c");
    e_ = UseDrive('E', root_ + "/e");
    DriveFolder('C');
    DriveFolder('E');
    mkdir((e_ + "/clips").c_str(), 0700);
    mkdir((c_ + "/Stills").c_str(), 0700);
  }
  // Answers every dialog with `answer` and keeps the last request.
  void Answer(std::optional<std::string> answer) {
    // The lambda holds its own copy of answer, so every dialog until the next Answer call gets the
    // same reply.
    SetFileDialogProvider([this, answer](const FileDialogRequest& request) {
      last_ = request;
      ++asked_;
      return answer;
    });
  }
  // c_ and e_ are the host folders behind C: and E:. asked_ counts provider calls, so a test can
  // tell a refusal made before the provider was asked.
  std::string c_, e_;
  FileDialogRequest last_{};
  int asked_ = 0;
};

// The library's Save dialog for bitmaps.
struct BitmapSave {
  // Fixed 512-byte buffers, given as nMaxFile and nMaxFileTitle, so the chosen path and its last
  // part must each fit with a terminator.
  char file[512] = "";
  char title[512] = "";
  OPENFILENAMEA ofn{};
  BitmapSave() {
    ofn.lStructSize = sizeof ofn;
    // The owner value goes through to the provider unchanged and is checked as last_.owner.
    ofn.hwndOwner = 0x2a;
    // A double-NUL-terminated list of name/pattern pairs; this one holds a single pair.
    ofn.lpstrFilter = "Bitmap Files (*.BMP)\0*.bmp\0\0";
    ofn.lpstrFile = file;
    ofn.nMaxFile = sizeof file;
    ofn.lpstrFileTitle = title;
    ofn.nMaxFileTitle = sizeof title;
    ofn.lpstrDefExt = "bmp";
    ofn.Flags = OFN_OVERWRITEPROMPT | OFN_HIDEREADONLY;
  }
};

TEST_F(DialogTest, TheProviderSeesTheRequestAndTheCallerGetsPathTitleAndFolder) {
  Answer(c_ + "/Stills/frame");
  BitmapSave dialog;
  dialog.ofn.lpstrTitle = "Save Single Frame";
  ASSERT_TRUE(GetSaveFileNameA(&dialog.ofn));
  EXPECT_TRUE(last_.save);
  EXPECT_EQ(last_.owner, 0x2aul);
  EXPECT_EQ(last_.title, "Save Single Frame");
  EXPECT_EQ(last_.filterName, "Bitmap Files (*.BMP)");
  EXPECT_EQ(last_.filterPattern, "*.bmp");
  EXPECT_EQ(last_.defaultExtension, "bmp");
  // No lpstrInitialDir is set, so the request starts in the current folder, which the fixture
  // leaves at root_.
  EXPECT_EQ(last_.initialFolder, root_);
  // 6 is the two flags the constructor sets, OFN_OVERWRITEPROMPT (2) and OFN_HIDEREADONLY (4),
  // passed through unchanged.
  EXPECT_EQ(last_.flags, 6u);
  // The answer had no extension, so lpstrDefExt is appended after a dot, and lpstrFileTitle
  // receives the last component.
  EXPECT_STREQ(dialog.file, (c_ + "/Stills/frame.bmp").c_str());
  EXPECT_STREQ(dialog.title, "frame.bmp");
  // The library writes the title into the current folder: the chosen one.
  EXPECT_EQ(Cwd(), c_ + "/Stills");

  // An Open dialog with the second of two filters and a start folder.
  char file[300] = "c:\\capture.avi";
  OPENFILENAMEA open{};
  open.lpstrFilter = "(.avi) \0*.avi\0All\0*.*\0\0";
  // nFilterIndex counts from 1, so 2 selects the second pair, All with *.*.
  open.nFilterIndex = 2;
  open.lpstrFile = file;
  open.nMaxFile = sizeof file;
  // Spelled in a different case from the folder made in SetUp; the request still carries the host
  // folder e_/clips.
  open.lpstrInitialDir = "E:\\CLIPS";
  open.lpstrDefExt = "AVI";
  // An answer in drive-letter form comes back in that form, with the default extension in the
  // caller's case, AVI.
  Answer("E:\\clips\\take");
  ASSERT_TRUE(GetOpenFileNameA(&open));
  EXPECT_FALSE(last_.save);
  EXPECT_EQ(last_.filterName, "All");
  EXPECT_EQ(last_.filterPattern, "*.*");
  // initialName is whatever lpstrFile held before the call.
  EXPECT_EQ(last_.initialName, "c:\\capture.avi");
  EXPECT_EQ(last_.initialFolder, e_ + "/clips");
  EXPECT_STREQ(file, "E:\\clips\\take.AVI");
  EXPECT_EQ(Cwd(), e_ + "/clips");
}

// Only a last component with no dot gets lpstrDefExt. A dot in a folder name (/x.y) does not
// count, a leading dot in the default is not doubled, and a null default leaves the name alone.
TEST_F(DialogTest, DefaultExtensionOnlyForANameWithoutOne) {
  struct Case {
    const char *chosen, *defExt, *file, *title;
  };
  const Case cases[] = {
      {"/x/take", "AVI", "/x/take.AVI", "take.AVI"},
      {"/x/take.avi", "AVI", "/x/take.avi", "take.avi"},
      {"/x/take.mpeg", "AVI", "/x/take.mpeg", "take.mpeg"},
      {"/x.y/take", "bmp", "/x.y/take.bmp", "take.bmp"},
      {"/x/take", ".bmp", "/x/take.bmp", "take.bmp"},
      {"/x/take", nullptr, "/x/take", "take"},
      {"C:\\clips\\take", "AVI", "C:\\clips\\take.AVI", "take.AVI"},
  };
  for (const Case& c : cases) {
    Answer(c.chosen);
    BitmapSave dialog;
    dialog.ofn.lpstrDefExt = c.defExt;
    // Keeps the current folder, since answers such as /x/take point into folders that need not
    // exist; this is checked once after the loop.
    dialog.ofn.Flags |= OFN_NOCHANGEDIR;
    ASSERT_TRUE(GetSaveFileNameA(&dialog.ofn)) << c.chosen;
    EXPECT_STREQ(dialog.file, c.file);
    EXPECT_STREQ(dialog.title, c.title);
  }
  EXPECT_EQ(Cwd(), root_);  // OFN_NOCHANGEDIR kept the folder
}

TEST_F(DialogTest, NamesThatDoNotFitAreRefusedWhole) {
  // 253 + 4 = 257 characters, so lpstrFile needs 258 with its terminator. The title, 250 n plus
  // .AVI, is 254 and needs 255.
  const std::string chosen = "/p/" + std::string(250, 'n');  // 253 characters, 257 with ".AVI"
  struct Case {
    DWORD maxFile, maxTitle;
    bool accepted;
  };
  // Only the first case has room on both sides. Each of the others falls short on the file side or
  // the title side, or gives the title no room at all.
  for (const Case& c : {Case{258, 255, true}, Case{257, 255, false}, Case{256, 300, false}, Case{300, 254, false},
                        Case{300, 0, false}}) {
    SCOPED_TRACE(testing::Message() << c.maxFile << "/" << c.maxTitle);
    Answer(chosen);
    // Both buffers start as '#' (the file buffer with a terminator first), so any partial copy
    // into them would show after a refusal.
    std::vector<char> file(400, '#'), title(400, '#');
    file[0] = '\0';
    OPENFILENAMEA ofn{};
    ofn.lpstrFile = file.data();
    ofn.nMaxFile = c.maxFile;
    ofn.lpstrFileTitle = title.data();
    ofn.nMaxFileTitle = c.maxTitle;
    ofn.lpstrDefExt = "AVI";
    EXPECT_EQ(GetSaveFileNameA(&ofn), c.accepted ? TRUE : FALSE);
    if (c.accepted) {
      EXPECT_EQ(std::string(file.data()), chosen + ".AVI");
      EXPECT_EQ(std::string(title.data()), std::string(250, 'n') + ".AVI");
    } else {
      // A refusal leaves both buffers as they were: 399 '#' after the file's leading terminator,
      // and all 400 in the title.
      EXPECT_EQ(file[0], '\0');
      EXPECT_EQ(std::count(file.begin() + 1, file.end(), '#'), 399);
      EXPECT_EQ(std::count(title.begin(), title.end(), '#'), 400);
    }
  }
  EXPECT_EQ(Cwd(), root_);
}

// The first call has no provider and fails without asking. The second is asked and cancels with
// nullopt, so asked_ is 1 and neither the buffer nor the folder changes.
TEST_F(DialogTest, CancelAndNoProviderChooseNothing) {
  BitmapSave dialog;
  std::strcpy(dialog.file, "keep");
  EXPECT_FALSE(GetSaveFileNameA(&dialog.ofn));  // no provider installed
  Answer(std::nullopt);
  EXPECT_FALSE(GetOpenFileNameA(&dialog.ofn));
  EXPECT_EQ(asked_, 1);
  EXPECT_STREQ(dialog.file, "keep");
  EXPECT_EQ(Cwd(), root_);
}

TEST_F(DialogTest, MessageBoxDefaultsAndProvider) {
  struct Case {
    UINT type;
    int answer;
  };
  // Without a provider, MessageBoxA writes "caption: text" to stderr and returns IDOK for MB_OK
  // and IDNO for MB_YESNO, whatever icon flag is added.
  for (const Case& c : {Case{MB_OK | MB_ICONEXCLAMATION, IDOK}, Case{MB_YESNO | MB_ICONQUESTION, IDNO},
                        Case{MB_OK, IDOK}}) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(MessageBoxA(0, "Not enough disk space !", "ZorvCap", c.type), c.answer);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ZorvCap: Not enough disk space !\n");
  }
  MessageBoxRequest seen{};
  // Once a provider is installed, its answer is returned, nothing goes to stderr, and owner, text,
  // caption and type reach it unchanged.
  SetMessageBoxProvider([&seen](const MessageBoxRequest& request) {
    seen = request;
    return IDYES;
  });
  testing::internal::CaptureStderr();
  EXPECT_EQ(MessageBoxA(7, "Capture file(.avi) limit in 4GB disk space!", "ZorvCap", MB_YESNO), IDYES);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(seen.owner, 7ul);
  EXPECT_EQ(seen.text, "Capture file(.avi) limit in 4GB disk space!");
  EXPECT_EQ(seen.caption, "ZorvCap");
  EXPECT_EQ(seen.type, MB_YESNO);
}

TEST_F(DialogTest, ShellOpenGetsTheMappedPath) {
  WriteText(c_ + "/Capture.avi", "riff");
  std::vector<std::string> opened;
  // The provider receives the file's on-disk spelling and refuses any path containing "refuse".
  SetShellOpenProvider([&opened](const std::string& path) {
    opened.push_back(path);
    return path.find("refuse") == std::string::npos;
  });
  // A result above 32 means success. Lookup ignores case, so c:\capture.avi opens Capture.avi.
  EXPECT_GT(ShellExecuteA(0, "open", "c:\\capture.avi", nullptr, nullptr, SW_SHOW), 32);
  // A null verb acts as open, and the bare name is looked up in the folder given, C:\.
  EXPECT_GT(ShellExecuteA(0, nullptr, "CAPTURE.avi", nullptr, "C:\\", SW_SHOW), 32);
  // A missing file and a missing folder give different codes, and neither call reaches the
  // provider.
  EXPECT_EQ(ShellExecuteA(0, "open", "c:\\missing.avi", nullptr, nullptr, SW_SHOW), SE_ERR_FNF);
  EXPECT_EQ(ShellExecuteA(0, "open", "c:\\no\\missing.avi", nullptr, nullptr, SW_SHOW), SE_ERR_PNF);
  // An unknown verb fails without calling the provider, which is why opened ends with only three
  // entries.
  EXPECT_EQ(ShellExecuteA(0, "print", "c:\\capture.avi", nullptr, nullptr, SW_SHOW), SE_ERR_NOASSOC);
  WriteText(c_ + "/refuse.avi", "x");
  // A false return from the provider also becomes SE_ERR_NOASSOC.
  EXPECT_EQ(ShellExecuteA(0, "open", "c:\\refuse.avi", nullptr, nullptr, SW_SHOW), SE_ERR_NOASSOC);
  EXPECT_EQ(opened, (std::vector<std::string>{c_ + "/Capture.avi", c_ + "/Capture.avi", c_ + "/refuse.avi"}));
}

// The real opener, found on PATH, gets the path as one argument and no shell
// ever sees it.
TEST_F(DialogTest, ShellOpenRunsXdgOpenWithoutAShell) {
  const std::string bin = root_ + "/bin";
  mkdir(bin.c_str(), 0700);
  const std::string log = root_ + "/args.log";
  // The script found on PATH writes $# and then each argument on its own line into a .part file,
  // and renames it so the poll below never reads a half-written log.
  WriteText(bin + "/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" + log + ".part'\nmv '" + log + ".part' '" +
                                   log + "'\n");
  chmod((bin + "/xdg-open").c_str(), 0700);
  const char* path = getenv("PATH");
  // Puts bin ahead of PATH so this script is the one found, and falls back to the usual folders
  // when PATH is unset.
  setenv("PATH", (bin + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);

  // The name holds $( ), backquotes and quotes. A shell given it would run touch in root_, the
  // current folder, leaving pwned or pwned2 behind.
  const std::string name = "take $(touch pwned); `touch pwned2` 'q'.avi";
  WriteText(c_ + "/" + name, "riff");
  EXPECT_EQ(ShellExecuteA(0, "open", ("c:\\" + name).c_str(), nullptr, nullptr, SW_SHOW), 42);
  // The opener may finish after ShellExecuteA returns, so the test waits up to 500 × 10 ms = 5 s
  // for the log.
  for (int i = 0; i < 500 && !Exists(log); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The leading 1 means exactly one argument, the whole mapped path.
  EXPECT_EQ(ReadText(log), "1\n" + c_ + "/" + name + "\n");
  EXPECT_FALSE(Exists(root_ + "/pwned"));
  EXPECT_FALSE(Exists(root_ + "/pwned2"));

  // With PATH naming a missing folder, no opener is found, and that is reported as SE_ERR_NOASSOC.
  setenv("PATH", (root_ + "/empty").c_str(), 1);  // no opener at all
  EXPECT_EQ(ShellExecuteA(0, "open", ("c:\\" + name).c_str(), nullptr, nullptr, SW_SHOW), SE_ERR_NOASSOC);
}

}  // namespace

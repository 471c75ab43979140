#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "recording_stand_ins.h"
#include "view/zorv_cap_view.h"

namespace zorvcap::testing {

// A view on the stand-ins, created as the program creates it.
class ViewFixture : public ::testing::Test {
 protected:
  CallLog log;
  RecordingLibrary library{log};
  RecordingHost host{log};
  ScriptedFrame frame{log};
  std::unique_ptr<CZorvCapView> view;

  void SetUp() override {
    g_bPendingResize = 0;
    host.freeKB = {1000000};
  }
  void TearDown() override { view.reset(); }

  void Create() {
    view = std::make_unique<CZorvCapView>(library, host, frame);
    frame.view = view.get();
    ASSERT_EQ(view->OnCreate(), 0);
  }
  // Created, fitted to its video size, and with a clean log.
  void CreateLive() {
    Create();
    frame.SetViewClient(view->m_nVideoWidth, view->m_nVideoHeight);
    view->OnSize(view->m_nVideoWidth, view->m_nVideoHeight);
    ASSERT_EQ(g_bPendingResize, 0);
    log.clear();
  }
  void SetIni(const char* section, const char* key, const char* value) {
    host.profiles[kSettingsFile][section][key] = value;
  }
};

}  // namespace zorvcap::testing

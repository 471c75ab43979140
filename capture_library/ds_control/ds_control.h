// CDSControl: the library's one graph controller. It holds every graph
// object the library creates, remembers in m_nMode which graph is built,
// and builds, runs and dismantles the preview, recording and closed-caption
// graphs. Used only by the exports, under the library lock.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/media/interfaces.h"

// Last failure text of any controller operation.
constexpr int kLastMessageSize = 2000;
extern char g_szLastMessage[kLastMessageSize];

// Set by the frame filter's done callback (possibly on its streaming thread).
extern std::atomic<int32_t> g_bSnapshotDone;
void SnapshotDone();

// Set by ZORV_Init: the preview asks for the 15-bit format on a 5-5-5 desktop.
extern int32_t g_b15BitDisplay;

class CDSControl {
 public:
  CDSControl();
  virtual ~CDSControl();
  CDSControl(const CDSControl&) = delete;
  CDSControl& operator=(const CDSControl&) = delete;

  // Values of m_nMode: which graph is built.
  static constexpr int32_t kModeNone = 0;              // nothing started (also after a failed caption build)
  static constexpr int32_t kModePreview = 1;           // preview graph built and started
  static constexpr int32_t kModeRecording = 2;         // recording graph running
  static constexpr int32_t kModeRecordingPaused = 3;   // recording paused
  static constexpr int32_t kModeReserved4 = 4;         // no operation sets 4 or 5: video window and
  static constexpr int32_t kModeReserved5 = 5;         // downstream filters only
  static constexpr int32_t kModeClosedCaption = 6;     // closed-caption graph running

  // Preview graph and shared operations.
  int32_t PreviewInitial(int32_t width, int32_t height, int32_t pixelSelector);
  int32_t CreatePreviewFilters();
  int32_t FindVideoCaptureFilter();
  HRESULT FindAudioCaptureFilter();
  void BindWindow(HWND window);
  int32_t StartPreview();
  int32_t StopGraph();
  int32_t PauseGraph();
  int32_t RunGraph();
  void TearDownGraph();
  void RemoveDownstream(IBaseFilter* filter);
  int32_t ReleasePreviewFilters();
  void ReleaseDeviceControls();
  void ShowVideoWindow(int32_t show);
  HRESULT SetVideoRect(int32_t left, int32_t top, int32_t width, int32_t height);
  static void SetLastMessage(const char* format, ...);

  // Recording graph.
  int32_t VCRRecordInitial(const char* fileName, int32_t audioQuality, int32_t width, int32_t height);
  int32_t CreateRecordFilters();
  int32_t StartRecord();
  int32_t StopRecord();
  int32_t ReleaseRecordFilters();
  int32_t PauseRecord();
  int32_t ResumeRecord();
  void HandleGraphEvents();
  // The video compressor chosen for recordings (none: raw video), placed
  // after `videoOut`, which then becomes the compressor's output.
  int32_t AddVideoCompressor(ComPtr<IPin>& videoOut);

  // Input routing, standard, colour and tuner.
  HRESULT AddFilterByName(const WCHAR* name, IUnknown** filter);
  HRESULT FindPinByName(IBaseFilter* filter, const WCHAR* name, IPin** pin);
  int32_t SetVideoInput(int32_t routing);
  int32_t FindIAMCrossbar();
  int32_t ToggleCrossbarRoute();
  int32_t SetTVFormat(int32_t code);
  int32_t GetTVFormat();
  int32_t GetVideoProcAmp(int32_t property);
  int32_t SetVideoProcAmp(int32_t property, int32_t value);
  void Scan();

  // Closed-caption graph.
  int32_t CreateCCFilters();
  int32_t ClosedCaptionInitial(int32_t unused1, int32_t unused2);
  HWND SetCCWindow(HWND hwnd);
  int32_t RunCCGraph();
  void RemoveCCFilters();
  int32_t ReleaseCCFilters();

  // Still frames: the next frame into a width x height 24-bit DIB area.
  int32_t GrabFrame(BYTE* pixels, int32_t width, int32_t height);

  int32_t Mode() const { return m_nMode; }

 private:
  // Takes apart the graph the mode says is built (the destructor's, the
  // preview's and the caption graph's one teardown). `stop`: first stop it
  // as the mode says (a recording through StopRecord, the preview and
  // caption graphs through StopGraph). `forCaptions`: for the caption
  // graph's rebuild, a caption graph keeps its filters, and the preview
  // filters go in every other mode (that build needs its own objects).
  void DismantleMode(bool stop, bool forCaptions);

 public:

  // Members, in this order. Each interface member holds one reference or
  // nothing; assigning releases what was held.
  HWND m_hWndOwner = 0;
  int32_t m_nLeft = 0, m_nTop = 0, m_nWidth = 320, m_nHeight = 240;
  ComPtr<IBaseFilter> m_pVCap;
  ComPtr<IBaseFilter> m_pACap;
  ComPtr<IBaseFilter> m_pAVIMux;
  ComPtr<IBaseFilter> m_pFileWriter;
  ComPtr<IBaseFilter> lpSamrtTee;
  ComPtr<IBaseFilter> m_pPauseVideo;
  ComPtr<IBaseFilter> m_pPauseAudio;
  ComPtr<IBaseFilter> m_pCCDecoder;
  ComPtr<IBaseFilter> m_pOverlayMixer;
  ComPtr<IBaseFilter> m_pColorSpace1;
  ComPtr<IBaseFilter> m_compressor;  // recording only, when a codec is chosen
  ComPtr<IGraphBuilder> m_pGraph;
  ComPtr<ICaptureGraphBuilder> m_pBuilder;
  ComPtr<IVideoWindow> m_pVW;
  ComPtr<IAMCrossbar> m_pCrossbar;
  ComPtr<IAMTVTuner> m_pTVTuner;
  ComPtr<IMediaEventEx> m_pME;
  int32_t m_nMode = 0;
  int32_t m_bPaused = 0;
};

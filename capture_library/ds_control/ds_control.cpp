/*
 * Builds and drives DirectShow filter graphs for one capture device in three shapes. A preview
 * connects the capture filter's second pin to the pause video filter and renders that filter's
 * "Out" pin. A recording splits capture pin 0 through a smart tee: one branch is rendered as the
 * preview, the other goes, through an optional compressor, into an AVI or Matroska mux and a file
 * writer, with audio as a second mux input. A caption graph feeds the preview pin and a CC decoder
 * into an overlay mixer. m_nMode tells DismantleMode what to take down, and the build functions
 * clear the previous graph before building. Start/Run functions set the mode; failures return 0
 * and leave text in g_szLastMessage.
 */
#include "capture_library/ds_control/ds_control.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include "capture_library/outside/outside.h"
#include "platform/display/gdi.h"
#include "platform/media/host.h"
#include "platform/media/matroska.h"
#include "platform/os/win32.h"

// Text of the last failure. Each SetLastMessage call overwrites it, and it is cut to
// kLastMessageSize bytes.
char g_szLastMessage[kLastMessageSize];
// Set to 1 by SnapshotDone on the filter's streaming thread and polled by GrabFrame. The release
// store pairs with GrabFrame's acquire load, so writes made before the callback are visible once
// the caller sees 1.
std::atomic<int32_t> g_bSnapshotDone{0};
// When 1, PreviewInitial asks for 15-bit RGB555 whatever pixelSelector says.
int32_t g_b15BitDisplay = 0;

// The completion callback that GrabFrame hands to TakeSnapshotInto.
void SnapshotDone() { g_bSnapshotDone.store(1, std::memory_order_release); }

namespace {

using qelapi::outside::IFrameSnapshot;

// Changes only the bytes 'A' to 'Z'; every other byte, including non-ASCII, passes through. Codec
// names are compared through it, so "FFV1" and "ffv1" match.
std::string LowerAscii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

// Pins of a filter in enumeration order.
std::vector<ComPtr<IPin>> Pins(IBaseFilter* filter) {
  // Holds one adopted reference per pin. A null filter or a failed enumeration gives an empty
  // vector, so callers simply see no pins.
  std::vector<ComPtr<IPin>> pins;
  ComPtr<IEnumPins> e;
  if (!filter || FAILED(filter->EnumPins(e.Put())) || !e) return pins;
  // Starts the enumeration from the first pin.
  e->Reset();
  IPin* p = nullptr;
  while (e->Next(1, &p, nullptr) == S_OK) pins.push_back(ComPtr<IPin>::Adopt(p));
  return pins;
}

// The index is zero-based in enumeration order, and an index past the end gives an empty pointer.
// For example, NthPin(filter, 1) on a filter whose pins are [capture, preview] gives the preview
// pin.
ComPtr<IPin> NthPin(IBaseFilter* filter, size_t index) {
  auto pins = Pins(filter);
  return index < pins.size() ? pins[index] : ComPtr<IPin>();
}

// The pin must be non-null. QueryPinInfo adds a reference to pFilter, which is released at once.
// If the query fails, the zeroed PIN_INFO reports dir 0, which is PINDIR_INPUT.
PIN_DIRECTION Direction(IPin* pin) {
  PIN_INFO info{};
  pin->QueryPinInfo(&info);
  if (info.pFilter) info.pFilter->Release();
  return info.dir;
}

// The first pin of a direction, skipping `except`.
ComPtr<IPin> FirstPin(IBaseFilter* filter, PIN_DIRECTION dir, IPin* except = nullptr) {
  // `except` lets a caller reach a second pin of the same direction, such as the mux's audio input
  // after its video input.
  for (auto& p : Pins(filter))
    if (p.Get() != except && Direction(p.Get()) == dir) return p;
  return {};
}

// Creates the class and asks for T's interface identifier straight into `out`. The HRESULT comes
// back unchanged, and callers treat anything but S_OK as failure.
template <class T>
HRESULT Create(const CLSID& clsid, DWORD context, ComPtr<T>& out) {
  return CoCreateInstance(clsid, nullptr, context, IidOf<T>(), out.PutVoid());
}

// One sound format: channel count, samples per second and bits per sample.
struct AudioQuality {
  int channels, rate, bits;
};
// Indexed by the audioQuality argument of VCRRecordInitial (0 to 2). For example, index 1 asks for
// 22050 Hz 8-bit mono. The value 3 means no audio and never indexes this table.
constexpr AudioQuality kAudioQualities[] = {{2, 44100, 16}, {1, 22050, 8}, {1, 11025, 8}};

// For example (2, 48000, 16) gives "48000 Hz 16-bit stereo", and (6, 48000, 16) gives "48000 Hz
// 16-bit 6 channels".
std::string SoundText(int channels, int rate, int bits) {
  return std::to_string(rate) + " Hz " + std::to_string(bits) + "-bit " +
         (channels == 1 ? std::string("mono") : channels == 2 ? std::string("stereo")
                                                              : std::to_string(channels) + " channels");
}

// What a recording records when the audio device offers no type of the
// asked format: the pin's own.
std::string KeptAudioFormatText(IPin* pin, int channels, int rate, int bits) {
  // Kept when the pin has no IAMStreamConfig or its current format is not a full WAVEFORMATEX.
  std::string kept = "its own format";
  ComPtr<IAMStreamConfig> config;
  if (pin && SUCCEEDED(pin->QueryInterface(IidOf<IAMStreamConfig>(), config.PutVoid())) && config) {
    AM_MEDIA_TYPE* mt = nullptr;
    if (SUCCEEDED(config->GetFormat(&mt)) && mt) {
      // Read only after formattype and cbFormat show a whole WAVEFORMATEX is present.
      const auto* w = reinterpret_cast<const WAVEFORMATEX*>(mt->pbFormat);
      if (mt->formattype == FORMAT_WaveFormatEx && mt->cbFormat >= sizeof(WAVEFORMATEX) && w)
        kept = SoundText(w->nChannels, static_cast<int>(w->nSamplesPerSec), w->wBitsPerSample);
      // Frees the media type that GetFormat allocated.
      DeleteMediaType(mt);
    }
  }
  // For example, asking for (1, 22050, 8) on a pin at 44100 Hz 16-bit stereo gives "the audio
  // device offers no 22050 Hz 8-bit mono sound: recording 44100 Hz 16-bit stereo instead".
  return "the audio device offers no " + SoundText(channels, rate, bits) + " sound: recording " + kept + " instead";
}

// Internal standard codes 1..9 and the decoder's values.
constexpr long kStandards[] = {0,
                               AnalogVideo_NTSC_M,
                               AnalogVideo_NTSC_M_J,
                               AnalogVideo_PAL_M,
                               AnalogVideo_PAL_B,
                               AnalogVideo_PAL_I,
                               AnalogVideo_PAL_D,
                               AnalogVideo_PAL_N,
                               AnalogVideo_SECAM_D,
                               AnalogVideo_SECAM_B};

// The route toggle of crossbar output 1 is shared by every controller.
bool g_bToggleRouted = false;
// The input that output 1 is routed back to on the next restoring toggle. It starts as 3 and is
// replaced by output 1's current input whenever ToggleCrossbarRoute unroutes it.
long g_nToggleSavedInput = 3;

}  // namespace

// ---- construction and dismantling ---------------------------------------------

CDSControl::CDSControl() = default;

// Stops a live graph first, so the dismantling below runs with stop=false. The tuner and crossbar
// are released last because DismantleMode keeps them.
CDSControl::~CDSControl() {
  if (m_pGraph) StopGraph();
  DismantleMode(/*stop=*/false, /*forCaptions=*/false);
  ReleaseDeviceControls();
}

// Takes down whatever graph m_nMode says was built, and leaves m_nMode itself unchanged. `stop`
// stops the graph first. `forCaptions` means a caption graph is built next: caption filters are
// then only removed, not released, so ClosedCaptionInitial can reuse them.
void CDSControl::DismantleMode(bool stop, bool forCaptions) {
  switch (m_nMode) {
    case kModePreview:
      if (stop) StopGraph();
      TearDownGraph();
      ReleasePreviewFilters();
      break;
    case kModeRecording:
    case kModeRecordingPaused:
      // StopRecord asks the graph to StopWhenReady and then to Stop.
      if (stop) StopRecord();
      TearDownGraph();
      ReleaseRecordFilters();
      break;
    // The reserved modes are torn down; their preview filters are released only when a caption
    // graph follows.
    case kModeReserved4:
    case kModeReserved5:
      TearDownGraph();
      if (forCaptions) ReleasePreviewFilters();
      break;
    // The caption mode has its own removal, because its filters hang off the overlay mixer rather
    // than downstream of the capture filters.
    case kModeClosedCaption:
      if (stop) StopGraph();
      RemoveCCFilters();
      if (!forCaptions) ReleaseCCFilters();
      break;
    // With no mode there is no graph to tear down, but a following caption graph still needs the
    // preview references gone.
    default:
      if (forCaptions) ReleasePreviewFilters();
      break;
  }
}

// Takes printf-style arguments; FormatBounded keeps the result within g_szLastMessage.
void CDSControl::SetLastMessage(const char* format, ...) {
  va_list args;
  va_start(args, format);
  FormatBounded(g_szLastMessage, sizeof g_szLastMessage, format, args);
  va_end(args);
}

// ---- device lookups ----------------------------------------------------------------

int32_t CDSControl::FindVideoCaptureFilter() {
  // Binds the first video input device whose friendly name starts with kPrefix into m_pVCap.
  // Returns 1 when m_pVCap is set afterwards and 0, with a message, otherwise.
  ComPtr<ICreateDevEnum> devEnum;
  // Anything but S_OK, including other success codes, counts as no device.
  if (Create(CLSID_SystemDeviceEnum, CLSCTX_INPROC_SERVER, devEnum) != S_OK) return 0;
  ComPtr<IEnumMoniker> monikers;
  HRESULT hr = devEnum->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, monikers.Put(), 0);
  // The enumerator is dropped early; only the moniker list is needed from here on.
  devEnum = nullptr;
  if (hr != S_OK || !monikers) return 0;
  monikers->Reset();
  // The comparison covers the prefix bytes without the terminator, so any longer name that starts
  // with them matches.
  static const char kPrefix[] = "Conexant Capture";
  ComPtr<IMoniker> moniker;
  while (monikers->Next(1, moniker.Put(), nullptr) == S_OK) {
    ComPtr<IPropertyBag> bag;
    if (FAILED(moniker->BindToStorage(nullptr, nullptr, IidOf<IPropertyBag>(), bag.PutVoid()))) continue;
    bool match = false;
    VARIANT name;
    VariantInit(&name);
    if (!FAILED(bag->Read(u"FriendlyName", &name, nullptr)) && name.vt == VT_BSTR) {
      // The buffer starts zeroed, so a conversion that writes nothing compares as no match.
      char ansi[80] = {};
      WideCharToMultiByte(CP_ACP, 0, name.bstrVal, -1, ansi, sizeof ansi, nullptr, nullptr);
      match = std::memcmp(ansi, kPrefix, sizeof kPrefix - 1) == 0;
    }
    // Frees the BSTR on both the match and the no-match path.
    VariantClear(&name);
    bag = nullptr;
    if (match) {
      // The bind result is not checked; a failed bind leaves m_pVCap null and reaches the failure
      // message below.
      moniker->BindToObject(nullptr, nullptr, IidOf<IBaseFilter>(), m_pVCap.PutVoid());
      break;
    }
  }
  moniker = nullptr;
  monikers = nullptr;
  if (!m_pVCap) {
    SetLastMessage("Cannot create video capture filter!");
    return 0;
  }
  return 1;
}

// Binds the first audio input device, with no name test, into m_pACap and returns the HRESULT. An
// empty category gives back the enumerator's non-S_OK result as it is.
HRESULT CDSControl::FindAudioCaptureFilter() {
  ComPtr<ICreateDevEnum> devEnum;
  HRESULT hr = Create(CLSID_SystemDeviceEnum, CLSCTX_INPROC_SERVER, devEnum);
  if (hr != S_OK) {
    SetLastMessage("Cannot create SystemDeviceEnum");
    // A success code other than S_OK becomes E_FAIL, so callers see a failure.
    return FAILED(hr) ? hr : E_FAIL;
  }
  ComPtr<IEnumMoniker> monikers;
  hr = devEnum->CreateClassEnumerator(CLSID_AudioInputDeviceCategory, monikers.Put(), 0);
  if (hr != S_OK) return hr;
  monikers->Reset();
  ComPtr<IMoniker> moniker;
  hr = monikers->Next(1, moniker.Put(), nullptr);
  // When Next finds no device it returns S_FALSE, which is passed back unchanged.
  if (hr != S_OK || !moniker) return hr == S_OK ? E_FAIL : hr;
  hr = moniker->BindToObject(nullptr, nullptr, IidOf<IBaseFilter>(), m_pACap.PutVoid());
  if (FAILED(hr)) return hr;
  return S_OK;
}

// ---- preview graph ---------------------------------------------------------------------

int32_t CDSControl::CreatePreviewFilters() {
  // Creates the graph, looks up the capture device, creates the builder and the pause video
  // filter, adds the capture filter and hands the graph to the builder. Only a failed graph or
  // builder creation releases the preview filters here.
  if (Create(CLSID_FilterGraph, CLSCTX_INPROC, m_pGraph) != S_OK) {
    SetLastMessage("Cannot create FilterGraph!");
    ReleasePreviewFilters();
    return 0;
  }
  // The result is ignored; a missing device shows up as the null m_pVCap test at the AddFilter
  // below.
  FindVideoCaptureFilter();
  if (Create(CLSID_CaptureGraphBuilder, CLSCTX_INPROC, m_pBuilder) != S_OK) {
    SetLastMessage("Cannot create Capture graph builder!");
    ReleasePreviewFilters();
    return 0;
  }
  // The pause video filter is the one GrabFrame later asks for still frames.
  if (Create(qelapi::outside::CLSID_PauseVideoFilter, CLSCTX_INPROC_SERVER, m_pPauseVideo) != S_OK) return 0;
  if (!m_pVCap || m_pGraph->AddFilter(m_pVCap.Get(), nullptr) != S_OK) {
    SetLastMessage("AddFilter m_pVCap is fail!");
    return 0;
  }
  if (m_pBuilder->SetFiltergraph(m_pGraph.Get()) != S_OK) {
    SetLastMessage("Cannot give graph to builder");
    return 0;
  }
  return 1;
}

// Builds the preview graph but does not run it; StartPreview does that and sets the mode.
// pixelSelector 0 gives 16-bit RGB555 and 1 gives 24-bit RGB24. Any other value changes only the
// size and BI_RGB, keeping the pin's depth and subtype, while g_b15BitDisplay overrides both.
int32_t CDSControl::PreviewInitial(int32_t width, int32_t height, int32_t pixelSelector) {
  DismantleMode(/*stop=*/true, /*forCaptions=*/false);
  if (!CreatePreviewFilters()) return 0;

  // The preview pin is the capture filter's second pin.
  ComPtr<IPin> capturePin = NthPin(m_pVCap.Get(), 1);
  if (!capturePin) {
    SetLastMessage("In PreviewInitial(): The video capture filter has no preview pin!");
    return 0;
  }
  ComPtr<IAMStreamConfig> config;
  AM_MEDIA_TYPE* mt = nullptr;
  // A format failure is recorded but not fatal, and the graph is built on the pin's own format.
  HRESULT hr = capturePin.As(&config);
  if (SUCCEEDED(hr)) hr = config->GetFormat(&mt);
  if (FAILED(hr) || !mt) {
    SetLastMessage("Get format failure!");
  } else {
    // Only a full VIDEOINFOHEADER is edited and set back; other layouts are left as they are.
    if (mt->formattype == FORMAT_VideoInfo && mt->cbFormat >= sizeof(VIDEOINFOHEADER) && mt->pbFormat) {
      auto* vih = reinterpret_cast<VIDEOINFOHEADER*>(mt->pbFormat);
      vih->bmiHeader.biWidth = width;
      vih->bmiHeader.biHeight = height;
      vih->bmiHeader.biCompression = BI_RGB;
      if (g_b15BitDisplay == 1) {
        vih->bmiHeader.biBitCount = 15;
        mt->subtype = MEDIASUBTYPE_RGB555;
      } else if (pixelSelector == 0) {
        vih->bmiHeader.biBitCount = 16;
        mt->subtype = MEDIASUBTYPE_RGB555;
      } else if (pixelSelector == 1) {
        vih->bmiHeader.biBitCount = 24;
        mt->subtype = MEDIASUBTYPE_RGB24;
      }
      // The result is ignored; the Connect below negotiates whatever the pin then accepts.
      config->SetFormat(mt);
    }
    DeleteMediaType(mt);
  }
  // The stream config reference is dropped before the graph is connected.
  config = nullptr;

  if (m_pGraph->AddFilter(m_pPauseVideo.Get(), nullptr) != S_OK) {
    SetLastMessage("Add Pause Video Filter is fail!");
    return 0;
  }
  ComPtr<IPin> pauseIn = FirstPin(m_pPauseVideo.Get(), PINDIR_INPUT);
  if (!pauseIn || m_pGraph->Connect(capturePin.Get(), pauseIn.Get()) != S_OK) {
    SetLastMessage("Connect Video Capture filter and Pause Video Filter failure!");
    return 0;
  }
  ComPtr<IPin> pauseOut;
  m_pPauseVideo->FindPin(u"Out", pauseOut.Put());
  // A failed render is only recorded; the FindInterface below decides the return value.
  if (!pauseOut || FAILED(m_pBuilder->RenderStream(nullptr, pauseOut.Get(), nullptr, nullptr)))
    SetLastMessage("In PreviewInitial(): It is fail to render out pin of pause vdeo flter!");
  capturePin = nullptr;
  pauseIn = nullptr;
  pauseOut = nullptr;
  // The video window is found through the preview category of the capture filter, and without it
  // the preview fails.
  if (m_pBuilder->FindInterface(&PIN_CATEGORY_PREVIEW, m_pVCap.Get(), IidOf<IVideoWindow>(), m_pVW.PutVoid()) !=
      S_OK) {
    SetLastMessage("To run program properly, please set screen resolution to 32bit true color!");
    return 0;
  }
  return 1;
}

// The owner is stored even when there is no video window yet, so StartPreview, StartRecord and
// SetCCWindow can attach to it later.
void CDSControl::BindWindow(HWND window) {
  m_hWndOwner = window;
  if (!m_pVW) return;
  m_pVW->put_Owner(window);
  m_pVW->put_WindowStyle(WS_CHILD | WS_CLIPCHILDREN);
  // The video window forwards its mouse and keyboard messages to the owner.
  m_pVW->put_MessageDrain(window);
}

// Attaches the video window at the rectangle last given to SetVideoRect and runs the graph. A
// failed Run stops the graph but still returns 1 and sets preview mode; only a missing graph or
// control interface returns 0.
int32_t CDSControl::StartPreview() {
  if (m_pVW) {
    m_pVW->put_Owner(m_hWndOwner);
    m_pVW->put_WindowStyle(WS_CHILD | WS_CLIPCHILDREN);
    m_pVW->SetWindowPosition(m_nLeft, m_nTop, m_nWidth, m_nHeight);
    m_pVW->put_Visible(OATRUE);
  }
  ComPtr<IMediaControl> control;
  HRESULT hr = m_pGraph ? m_pGraph.As(&control) : E_POINTER;
  if (FAILED(hr)) {
    SetLastMessage("Cannot previewing!");
    return 0;
  }
  // A failed Run is answered by Stop, so the graph is not left half started.
  if (FAILED(control->Run())) control->Stop();
  control = nullptr;
  m_nMode = kModePreview;
  return 1;
}

// ---- shared operations -------------------------------------------------------------------

namespace {

// One state change of the graph through IMediaControl; a failure records
// `message` with the result code.
int32_t ControlGraph(IGraphBuilder* graph, HRESULT (IMediaControl::*change)(), const char* message) {
  // The message must hold one %x, which receives the failing HRESULT.
  ComPtr<IMediaControl> control;
  HRESULT hr = graph->QueryInterface(IidOf<IMediaControl>(), control.PutVoid());
  // Calls the given member, for example &IMediaControl::Pause, on the control interface.
  if (SUCCEEDED(hr)) hr = (control.Get()->*change)();
  if (FAILED(hr)) {
    CDSControl::SetLastMessage(message, hr);
    return 0;
  }
  return 1;
}

}  // namespace

// With no graph there is nothing to stop, so this counts as success.
int32_t CDSControl::StopGraph() {
  if (!m_pGraph) return 1;
  return ControlGraph(m_pGraph.Get(), &IMediaControl::Stop, "Error %x: Cannot stop graph");
}

// m_bPaused changes only when the Pause succeeded.
int32_t CDSControl::PauseGraph() {
  if (!m_pGraph || !ControlGraph(m_pGraph.Get(), &IMediaControl::Pause, "Error %x: Cannot Pause graph")) return 0;
  m_bPaused = 1;
  return 1;
}

int32_t CDSControl::RunGraph() {
  if (!m_pGraph || !ControlGraph(m_pGraph.Get(), &IMediaControl::Run, "Error %x: Cannot Run graph")) return 0;
  m_bPaused = 0;
  return 1;
}

// The video window is detached and hidden first, so no child window stays on the owner once the
// graph shrinks. The capture filters stay in the graph; only what lies downstream of them is
// removed.
void CDSControl::TearDownGraph() {
  if (m_pVW) {
    m_pVW->put_Owner(0);
    m_pVW->put_Visible(OAFALSE);
    m_pVW = nullptr;
  }
  m_pME = nullptr;
  if (m_pVCap) RemoveDownstream(m_pVCap.Get());
  if (m_pACap) RemoveDownstream(m_pACap.Get());
}

// Works depth first: for each pin whose peer is an input, the peer filter's own downstream is
// removed before the link itself. For example, VCap → tee → mux → writer removes the writer, then
// the mux, then the tee.
void CDSControl::RemoveDownstream(IBaseFilter* filter) {
  ComPtr<IEnumPins> pins;
  if (!filter || FAILED(filter->EnumPins(pins.Put())) || !pins) return;
  pins->Reset();
  HRESULT hr = S_OK;
  while (hr == S_OK) {
    IPin* raw = nullptr;
    hr = pins->Next(1, &raw, nullptr);
    // Adopt takes over the reference Next returned; at the end of the enumeration the pointer is
    // null.
    auto pin = ComPtr<IPin>::Adopt(raw);
    if (hr != S_OK || !pin) continue;
    ComPtr<IPin> to;
    pin->ConnectedTo(to.Put());
    if (!to) continue;
    PIN_INFO info{};
    hr = to->QueryPinInfo(&info);
    // Adopting pFilter releases the reference that QueryPinInfo added.
    auto peerFilter = ComPtr<IBaseFilter>::Adopt(info.pFilter);
    // Only output-to-input links are followed, so links that come in from upstream are left alone.
    // A failed QueryPinInfo also sets hr and so ends the loop.
    if (hr == S_OK && info.dir == PINDIR_INPUT) {
      RemoveDownstream(peerFilter.Get());
      if (m_pGraph) {
        m_pGraph->Disconnect(to.Get());
        m_pGraph->Disconnect(pin.Get());
        m_pGraph->RemoveFilter(peerFilter.Get());
      }
    }
  }
}

// Drops the references, with the graph last, and always returns 1.
int32_t CDSControl::ReleasePreviewFilters() {
  m_pVCap = nullptr;
  lpSamrtTee = nullptr;
  m_pCCDecoder = nullptr;
  m_pBuilder = nullptr;
  m_pGraph = nullptr;
  return 1;
}

// The tuner and crossbar survive mode changes. They are cleared only here, and the tuner also in
// Scan when the user answers No.
void CDSControl::ReleaseDeviceControls() {
  m_pTVTuner = nullptr;
  m_pCrossbar = nullptr;
}

// Does nothing while there is no video window.
void CDSControl::ShowVideoWindow(int32_t show) {
  if (m_pVW) m_pVW->put_Visible(show ? OATRUE : OAFALSE);
}

// The rectangle is stored even without a video window (returning E_POINTER), so the next Start
// call places the window there.
HRESULT CDSControl::SetVideoRect(int32_t left, int32_t top, int32_t width, int32_t height) {
  m_nLeft = left;
  m_nTop = top;
  m_nWidth = width;
  m_nHeight = height;
  if (!m_pVW) return E_POINTER;
  return m_pVW->SetWindowPosition(left, top, width, height);
}

// ---- recording graph ------------------------------------------------------------------------

int32_t CDSControl::CreateRecordFilters() {
  // Creates the graph, looks up the video and audio devices, creates the builder, then creates the
  // four filters of the table in order. A failed creation releases every recording object.
  if (Create(CLSID_FilterGraph, CLSCTX_INPROC, m_pGraph) != S_OK) {
    SetLastMessage("Cannot create FilterGraph!");
    ReleaseRecordFilters();
    return 0;
  }
  FindVideoCaptureFilter();
  // A missing audio device is allowed: m_pACap stays null and VCRRecordInitial records video only.
  FindAudioCaptureFilter();
  // Each step points at the member it fills, so one loop creates them all.
  struct Step {
    const CLSID& clsid;
    DWORD context;
    ComPtr<IBaseFilter>* member;
    const char* failure;
  };
  if (Create(CLSID_CaptureGraphBuilder, CLSCTX_INPROC, m_pBuilder) != S_OK) {
    SetLastMessage("Cannot create Capture graph builder!");
    ReleaseRecordFilters();
    return 0;
  }
  // The front end's container: the Matroska Mux stands in for the AVI Mux.
  const bool matroska = platform::media::CurrentHost()->Recording().container == "mkv";
  // The host's container setting picks the mux: "mkv" gives the Matroska mux and any other value
  // the AVI one.
  const Step steps[] = {
      {CLSID_Colour, CLSCTX_INPROC_SERVER, &m_pColorSpace1, "Cannot create ColorSpace graph builder!"},
      {CLSID_SmartTee, CLSCTX_INPROC_SERVER, &lpSamrtTee, "Cannot create Smart tee filter!"},
      {matroska ? platform::media::CLSID_MatroskaMux : CLSID_AviDest, CLSCTX_INPROC_SERVER, &m_pAVIMux,
       matroska ? "Cannot create the Matroska Mux" : "Cannot create AviDest"},
      {CLSID_FileWriter, CLSCTX_INPROC_SERVER, &m_pFileWriter, "Cannot create FileWriter"},
  };
  for (const Step& s : steps) {
    if (Create(s.clsid, s.context, *s.member) != S_OK) {
      // The text goes through "%s", so it is never read as a format.
      SetLastMessage("%s", s.failure);
      ReleaseRecordFilters();
      return 0;
    }
  }
  if (m_pBuilder->SetFiltergraph(m_pGraph.Get()) != S_OK) {
    SetLastMessage("Cannot give graph to builder");
    return 0;
  }
  return 1;
}

// Does nothing while recording and resumes when paused. Otherwise it builds the recording graph
// without running it; StartRecord runs it and sets the mode.
int32_t CDSControl::VCRRecordInitial(const char* fileName, int32_t audioQuality, int32_t width, int32_t height) {
  if (m_nMode == kModeRecording) return 1;
  if (m_nMode == kModeRecordingPaused) {
    ResumeRecord();
    return 1;
  }
  // Takes down a preview graph explicitly rather than through DismantleMode.
  StopGraph();
  TearDownGraph();
  ReleasePreviewFilters();
  if (!CreateRecordFilters()) return 0;

  struct Add {
    IBaseFilter* filter;
    const char* failure;
  };
  // A null filter, such as a device that was not found, fails here with that filter's message.
  for (const Add& a : {Add{m_pVCap.Get(), "AddFilter m_pVCap is fail!"},
                       Add{m_pColorSpace1.Get(), "AddFilter m_pColorSpace1 is fail!"},
                       Add{lpSamrtTee.Get(), "AddFilter lpSamrtTee is fail!"}}) {
    if (!a.filter || m_pGraph->AddFilter(a.filter, nullptr) != S_OK) {
      SetLastMessage("%s", a.failure);
      return 0;
    }
  }

  // Recording takes capture pin 0, while preview and captions use pin 1.
  ComPtr<IPin> capturePin = NthPin(m_pVCap.Get(), 0);
  // Only the width and height are changed, and only on a VIDEOINFOHEADER format.
  if (auto config = capturePin ? capturePin.As<IAMStreamConfig>() : ComPtr<IAMStreamConfig>()) {
    AM_MEDIA_TYPE* mt = nullptr;
    if (SUCCEEDED(config->GetFormat(&mt)) && mt) {
      if (mt->formattype == FORMAT_VideoInfo && mt->cbFormat >= sizeof(VIDEOINFOHEADER) && mt->pbFormat) {
        auto* vih = reinterpret_cast<VIDEOINFOHEADER*>(mt->pbFormat);
        vih->bmiHeader.biWidth = width;
        vih->bmiHeader.biHeight = height;
      }
      // SetFormat runs even when the layout was not edited; its failure is only recorded.
      if (config->SetFormat(mt) != S_OK) SetLastMessage("Cannot set format for capture!");
      DeleteMediaType(mt);
    }
  }

  // The tee's pins are used by position: 0 as input, 1 as the capture branch and 2 as the preview
  // branch.
  ComPtr<IPin> teeIn = NthPin(lpSamrtTee.Get(), 0);
  ComPtr<IPin> teeCapture = NthPin(lpSamrtTee.Get(), 1);
  ComPtr<IPin> teePreview = NthPin(lpSamrtTee.Get(), 2);
  if (!capturePin || !teeIn || m_pGraph->Connect(capturePin.Get(), teeIn.Get()) != S_OK) {
    SetLastMessage("In VCRRecordInitial(): Connect pVCapCapturePin and pSmartTeeInputPin is fail!");
    return 0;
  }
  // Unlike in PreviewInitial, a failed preview render here ends the build.
  if (!teePreview || FAILED(m_pBuilder->RenderStream(nullptr, teePreview.Get(), nullptr, nullptr))) {
    SetLastMessage("In VCRRecordInitial(): Render pSmartTeePreviewPin is fail!");
    return 0;
  }
  if (m_pGraph->AddFilter(m_pAVIMux.Get(), nullptr) != S_OK) {
    SetLastMessage("AddFilter m_pAVIMux is fail!");
    return 0;
  }
  if (m_pGraph->AddFilter(m_pFileWriter.Get(), nullptr) != S_OK) {
    SetLastMessage("AddFilter m_pFileWriter is fail!");
    return 0;
  }

  // The first 255 bytes of the name, as UTF-16 (260 units with the terminator).
  WCHAR wideName[260] = {};
  // At most 255 bytes are converted. For example, a 300-byte path keeps its first 255, and the
  // 259-unit limit leaves index 259 free for the terminator.
  size_t length = fileName ? strnlen(fileName, 255) : 0;
  int units = length ? MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, fileName, static_cast<int>(length), wideName, 259) : 0;
  // The conversion does not terminate a counted string, so the terminator is written here. A
  // failed conversion (units 0) leaves an empty name.
  wideName[units > 0 ? units : 0] = 0;
  auto sink = m_pFileWriter.As<IFileSinkFilter>();
  // An empty or failed name fails the build before any pin is connected to the writer.
  if (!sink || sink->SetFileName(wideName, nullptr) != S_OK) {
    SetLastMessage("In VCRRecordInitial(): Cannot set capture file name!");
    return 0;
  }

  // The mux's first input carries the video; the audio later takes the first input other than this
  // one.
  ComPtr<IPin> muxOut = FirstPin(m_pAVIMux.Get(), PINDIR_OUTPUT);
  ComPtr<IPin> muxVideoIn = FirstPin(m_pAVIMux.Get(), PINDIR_INPUT);
  // Begins as the tee's capture pin; AddVideoCompressor replaces it with the compressor's output
  // when one is inserted.
  ComPtr<IPin> videoOut = teeCapture;
  if (videoOut && !AddVideoCompressor(videoOut)) return 0;
  // This failure sets no message of its own, so g_szLastMessage keeps whatever text it last had.
  if (!videoOut || !muxVideoIn || m_pGraph->Connect(videoOut.Get(), muxVideoIn.Get()) != S_OK) return 0;
  ComPtr<IPin> writerIn = NthPin(m_pFileWriter.Get(), 0);
  if (!muxOut || !writerIn || m_pGraph->Connect(muxOut.Get(), writerIn.Get()) != S_OK) {
    SetLastMessage("In VCRRecordInitial(): connect pAVIMuxOut and File Writer is fail!");
    return 0;
  }

  // Quality 3 means video only; so does a missing audio device.
  if (audioQuality != 3 && m_pACap) {
    if (m_pGraph->AddFilter(m_pACap.Get(), nullptr) != S_OK) {
      SetLastMessage("AddFilter m_pACap is fail!");
      return 0;
    }
    ComPtr<IPin> audioPin;
    // The result is not checked; a missing pin leaves audioPin null.
    FindPinByName(m_pACap.Get(), u"Capture", audioPin.Put());
    if (!audioPin) {
      // Without its capture pin the device cannot feed the file: record video
      // only and say why.
      SetLastMessage("In VCRRecordInitial(): The audio capture filter has no Capture pin!");
    } else {
      // The front end's archival sound, 48 kHz stereo at 16 or 24 bits,
      // stands in for the described quality it was asked with.
      const std::string archival = platform::media::CurrentHost()->Recording().audioFormat;
      // "48k24" gives 24 bits and "48k" gives 16, both stereo at 48000 Hz.
      const AudioQuality archivalQuality{2, 48000, archival == "48k24" ? 24 : 16};
      // An archival setting overrides the quality and is negotiated even when audioQuality is
      // outside 0 to 2. Without one, such a quality skips negotiation and the pin keeps its format
      // without notice.
      if ((audioQuality >= 0 && audioQuality <= 2) || archival == "48k" || archival == "48k24") {
        const AudioQuality& q = archival == "48k" || archival == "48k24" ? archivalQuality : kAudioQualities[audioQuality];
        ComPtr<IEnumMediaTypes> types;
        audioPin->EnumMediaTypes(types.Put());
        AM_MEDIA_TYPE* chosen = nullptr;
        AM_MEDIA_TYPE* mt = nullptr;
        // The first exact PCM match is taken and every other type fetched is freed. Once a type is
        // chosen, the enumeration stops.
        while (types && !chosen && types->Next(1, &mt, nullptr) == S_OK) {
          const auto* w = reinterpret_cast<const WAVEFORMATEX*>(mt->pbFormat);
          if (mt->formattype == FORMAT_WaveFormatEx && mt->cbFormat >= sizeof(WAVEFORMATEX) && w &&
              w->wFormatTag == WAVE_FORMAT_PCM && w->nChannels == q.channels &&
              static_cast<int>(w->nSamplesPerSec) == q.rate && w->wBitsPerSample == q.bits)
            chosen = mt;
          else
            DeleteMediaType(mt);
        }
        // No matching type: the pin keeps the format it has, and says so,
        // for the sound would otherwise differ from what was asked unseen.
        if (chosen) {
          // The SetFormat result is not checked.
          if (auto config = audioPin.As<IAMStreamConfig>()) config->SetFormat(chosen);
          DeleteMediaType(chosen);
        } else {
          // The host is told as well, so the front end can show the change, and the same text goes
          // to g_szLastMessage.
          platform::media::HostEvent e{};
          e.kind = platform::media::HostEvent::Kind::kAudioFormat;
          e.text = KeptAudioFormatText(audioPin.Get(), q.channels, q.rate, q.bits);
          SetLastMessage("In VCRRecordInitial(): %s", e.text.c_str());
          platform::media::CurrentHost()->OnEvent(e);
        }
      }
      // The mux's second input, found by skipping the video input already connected.
      ComPtr<IPin> muxAudioIn = FirstPin(m_pAVIMux.Get(), PINDIR_INPUT, muxVideoIn.Get());
      if (!muxAudioIn || m_pGraph->Connect(audioPin.Get(), muxAudioIn.Get()) != S_OK) return 0;
      // Applied only when the mux offers IConfigAviMux. It turns on the compatibility index and
      // makes stream 1, the audio connected second, the master stream.
      if (auto config = m_pAVIMux.As<IConfigAviMux>()) {
        config->SetOutputCompatibilityIndex(TRUE);
        if (config->SetMasterStream(1) != S_OK) SetLastMessage("SetMasterStream failed!");
      }
    }
  }

  // Here the video window is found through the capture category.
  if (m_pBuilder->FindInterface(&PIN_CATEGORY_CAPTURE, m_pVCap.Get(), IidOf<IVideoWindow>(), m_pVW.PutVoid()) !=
      S_OK) {
    SetLastMessage("In VCRRecordInitial(): cannot find IVideoWindow interface!");
    return 0;
  }
  // The event interface is taken only for recording graphs, so only they feed HandleGraphEvents;
  // the result is not checked.
  m_pGraph.As(&m_pME);
  return 1;
}

// Inserts the compressor named by the host between videoOut and the mux. The compressor is found
// by its DevicePath, with both sides lowered, so "FFV1" matches "ffv1". An empty codec or "raw"
// returns 1 and leaves videoOut unchanged.
int32_t CDSControl::AddVideoCompressor(ComPtr<IPin>& videoOut) {
  // The host's choice names a compressor by its path in the category
  // ("ffv1"); none, or raw, records the capture pin's frames as they come.
  const platform::media::RecordingChoices choice = platform::media::CurrentHost()->Recording();
  const std::string wanted = LowerAscii(choice.codec);
  if (wanted.empty() || wanted == "raw") return 1;
  ComPtr<ICreateDevEnum> devEnum;
  ComPtr<IEnumMoniker> monikers;
  if (Create(CLSID_SystemDeviceEnum, CLSCTX_INPROC_SERVER, devEnum) == S_OK &&
      devEnum->CreateClassEnumerator(CLSID_VideoCompressorCategory, monikers.Put(), 0) == S_OK && monikers) {
    ComPtr<IMoniker> moniker;
    // Stops at the first moniker that binds.
    while (!m_compressor && monikers->Next(1, moniker.Put(), nullptr) == S_OK) {
      ComPtr<IPropertyBag> bag;
      if (FAILED(moniker->BindToStorage(nullptr, nullptr, IidOf<IPropertyBag>(), bag.PutVoid()))) continue;
      VARIANT path;
      VariantInit(&path);
      // Monikers without a readable DevicePath string are skipped.
      if (SUCCEEDED(bag->Read(u"DevicePath", &path, nullptr)) && path.vt == VT_BSTR &&
          LowerAscii(platform::com::ToUtf8(path.bstrVal)) == wanted)
        moniker->BindToObject(nullptr, nullptr, IidOf<IBaseFilter>(), m_compressor.PutVoid());
      VariantClear(&path);
    }
  }
  // A recording that was asked to be compressed is never written raw instead.
  if (!m_compressor) {
    SetLastMessage("In VCRRecordInitial(): Cannot create the video compressor!");
    return 0;
  }
  if (m_pGraph->AddFilter(m_compressor.Get(), nullptr) != S_OK) {
    SetLastMessage("AddFilter m_compressor is fail!");
    return 0;
  }
  if (auto config = m_compressor.As<IAMVideoCompression>())
    config->put_Quality(choice.quality < 0 ? -1.0 : std::min(choice.quality, 100) / 100.0);
  ComPtr<IPin> in, out;
  FindPinByName(m_compressor.Get(), u"In", in.Put());
  FindPinByName(m_compressor.Get(), u"Out", out.Put());
  // The compressor's pins are looked up by the names "In" and "Out".
  if (!in || !out || m_pGraph->Connect(videoOut.Get(), in.Get()) != S_OK) {
    SetLastMessage("In VCRRecordInitial(): Connect the capture output and the video compressor is fail!");
    return 0;
  }
  // From here the caller connects the compressor's output, not the tee, to the mux.
  videoOut = out;
  return 1;
}

// Attaches and shows the video window and runs the graph. Unlike StartPreview, a failed Run
// returns 0 and leaves the mode as it was.
int32_t CDSControl::StartRecord() {
  if (m_pVW) {
    m_pVW->put_Owner(m_hWndOwner);
    m_pVW->put_WindowStyle(WS_CHILD | WS_CLIPCHILDREN);
    m_pVW->put_Visible(OATRUE);
    m_pVW->put_MessageDrain(m_hWndOwner);
    m_pVW->SetWindowPosition(m_nLeft, m_nTop, m_nWidth, m_nHeight);
  }
  ComPtr<IMediaControl> control;
  if (!m_pGraph || FAILED(m_pGraph.As(&control)) || FAILED(control->Run())) {
    SetLastMessage("Cannot record!");
    return 0;
  }
  m_nMode = kModeRecording;
  return 1;
}

// The StopWhenReady result is ignored, and Stop decides the return value. With no graph this
// returns 1, and m_nMode is never changed.
int32_t CDSControl::StopRecord() {
  if (!m_pGraph) return 1;
  ComPtr<IMediaControl> control;
  if (FAILED(m_pGraph.As(&control))) return 0;
  control->StopWhenReady();
  return FAILED(control->Stop()) ? 0 : 1;
}

// Clears every recording reference, including the pause filters and the compressor, with the graph
// last.
int32_t CDSControl::ReleaseRecordFilters() {
  m_pVCap = nullptr;
  m_pACap = nullptr;
  lpSamrtTee = nullptr;
  m_pColorSpace1 = nullptr;  // created with the recording objects, so released with them
  m_compressor = nullptr;
  m_pAVIMux = nullptr;
  m_pFileWriter = nullptr;
  m_pPauseVideo = nullptr;
  m_pPauseAudio = nullptr;
  m_pBuilder = nullptr;
  m_pGraph = nullptr;
  return 1;
}

namespace {

// Asks the frame filter, and with an audio device also its audio
// counterpart, for a pause or resume interface. Without the counterpart the
// request cannot be made.
bool RequestRecordState(IBaseFilter* video, IBaseFilter* audio, bool withAudio, const IID& videoIid,
                        const IID& audioIid) {
  // Only the QueryInterface results are checked; `answer` is reused, so each reference it got is
  // released when it is overwritten or goes out of scope.
  ComPtr<IUnknown> answer;
  if (!video || video->QueryInterface(videoIid, answer.PutVoid()) != S_OK) return false;
  if (withAudio && (!audio || audio->QueryInterface(audioIid, answer.PutVoid()) != S_OK)) return false;
  return true;
}

}  // namespace

// The mode changes only when both requests succeeded; the audio request is needed only while an
// audio device is held.
int32_t CDSControl::PauseRecord() {
  if (!RequestRecordState(m_pPauseVideo.Get(), m_pPauseAudio.Get(), static_cast<bool>(m_pACap),
                          qelapi::outside::IID_PauseVideo, qelapi::outside::IID_PauseAudio))
    return 0;
  m_nMode = kModeRecordingPaused;
  return 1;
}

// The mode returns to recording only on success.
int32_t CDSControl::ResumeRecord() {
  if (!RequestRecordState(m_pPauseVideo.Get(), m_pPauseAudio.Get(), static_cast<bool>(m_pACap),
                          qelapi::outside::IID_ResumeVideo, qelapi::outside::IID_ResumeAudio))
    return 0;
  m_nMode = kModeRecording;
  return 1;
}

void CDSControl::HandleGraphEvents() {
  // The recording modes and the reserved ones.
  if (!m_pME || m_nMode < kModeRecording || m_nMode > kModeReserved5) return;
  long code;
  LONG_PTR p1, p2;
  // Drains the queued events without waiting, freeing each one's parameters. EC_ERRORABORT ends
  // the drain and leaves later events queued.
  while (SUCCEEDED(m_pME->GetEvent(&code, &p1, &p2, 0))) {
    m_pME->FreeEventParams(code, p1, p2);
    if (code == EC_ERRORABORT) break;
  }
}

// ---- routing, standard, colour, tuner -----------------------------------------------------

HRESULT CDSControl::AddFilterByName(const WCHAR* name, IUnknown** filter) {
  // Searches the graph's registered-filter collection for an exact, case-sensitive name and hands
  // back the matching filter object, obtained through IRegFilterInfo::Filter and IFilterInfo. The
  // first match wins; none gives VFW_E_NOT_FOUND.
  if (!name || !filter) return E_POINTER;
  if (!m_pGraph) return E_UNEXPECTED;
  ComPtr<IMediaControl> control;
  HRESULT hr = m_pGraph.As(&control);
  if (FAILED(hr)) return hr;
  ComPtr<IUnknown> unk;
  hr = control->get_RegFilterCollection(unk.Put());
  if (FAILED(hr)) return hr;
  auto collection = unk.As<IAMCollection>();
  if (!collection) return E_NOINTERFACE;
  LONG count = 0;
  if (FAILED(hr = collection->get_Count(&count))) return hr;
  for (long i = 0; i < count; ++i) {
    ComPtr<IUnknown> item;
    if (FAILED(collection->Item(i, item.Put()))) continue;
    auto entry = item.As<IRegFilterInfo>();
    if (!entry) continue;
    BSTR entryName = nullptr;
    if (FAILED(entry->get_Name(&entryName))) continue;
    bool match = std::u16string_view(entryName) == std::u16string_view(name);
    // The name is freed before the comparison result is used, on every path.
    SysFreeString(entryName);
    if (!match) continue;
    ComPtr<IUnknown> infoUnk;
    if (FAILED(hr = entry->Filter(infoUnk.Put()))) return hr;
    auto info = infoUnk.As<IFilterInfo>();
    if (!info) return E_NOINTERFACE;
    return info->get_Filter(filter);
  }
  return VFW_E_NOT_FOUND;
}

// Matches the pin name exactly. *pin is cleared first, so a miss leaves null, and CopyTo gives the
// caller its own reference.
HRESULT CDSControl::FindPinByName(IBaseFilter* filter, const WCHAR* name, IPin** pin) {
  if (!filter || !name || !pin) return E_POINTER;
  *pin = nullptr;
  for (auto& p : Pins(filter)) {
    PIN_INFO info{};
    if (FAILED(p->QueryPinInfo(&info))) continue;
    if (info.pFilter) info.pFilter->Release();
    if (std::u16string_view(info.achName) == std::u16string_view(name)) {
      p.CopyTo(pin);
      return S_OK;
    }
  }
  return VFW_E_NOT_FOUND;
}

// Finds the crossbar once and keeps it. Routing 0, 1 and 2 sends input 1, 2 and 0 to output 0. Any
// other value changes nothing but still returns 1, and the Route result is not checked.
int32_t CDSControl::SetVideoInput(int32_t routing) {
  if (!m_pCrossbar) {
    ComPtr<IUnknown> filter;
    if (FAILED(AddFilterByName(u"Conexant Crossbar", filter.Put()))) {
      SetLastMessage("In SetVideoInput(): Could not Find Crossbar filter!");
      return 0;
    }
    if (FAILED(filter.As(&m_pCrossbar))) {
      SetLastMessage("In SetVideoInput(): Cannot find the interface of IAMCrossBar!");
      return 0;
    }
  }
  static constexpr long kInputForRouting[] = {1, 2, 0};
  if (routing >= 0 && routing <= 2) m_pCrossbar->Route(0, kInputForRouting[routing]);
  return 1;
}

// The same crossbar lookup as in SetVideoInput, without routing anything.
int32_t CDSControl::FindIAMCrossbar() {
  ComPtr<IUnknown> filter;
  if (FAILED(AddFilterByName(u"Conexant Crossbar", filter.Put()))) {
    SetLastMessage("In FindIAMCrossbar(): Could not Find Crossbar filter!");
    return 0;
  }
  if (FAILED(filter.As(&m_pCrossbar))) {
    SetLastMessage("In FindIAMCrossbar(): Cannot find the interface of IAMCrossBar!");
    return 0;
  }
  return 1;
}

// Alternately unroutes output 1 and restores it. The first call routes it to input 3. The next
// call saves output 1's current input (say 3) and routes -1. The call after that routes the saved
// input back. Without a crossbar this still returns 1.
int32_t CDSControl::ToggleCrossbarRoute() {
  if (!m_pCrossbar) {
    FindIAMCrossbar();
    if (!m_pCrossbar) return 1;
  }
  long input = g_nToggleSavedInput;
  if (g_bToggleRouted) {
    m_pCrossbar->get_IsRoutedTo(1, &g_nToggleSavedInput);
    input = -1;
  }
  g_bToggleRouted = !g_bToggleRouted;
  m_pCrossbar->Route(1, input);
  return 1;
}

// Codes 1 to 9 index kStandards; for example, code 4 selects AnalogVideo_PAL_B. A code of 0, one
// out of range, or a refused put returns 0.
int32_t CDSControl::SetTVFormat(int32_t code) {
  if (!m_pVCap || code < 1 || code > 9) return 0;
  auto decoder = m_pVCap.As<IAMAnalogVideoDecoder>();
  if (!decoder) return 0;
  return decoder->put_TVFormat(kStandards[code]) == S_OK ? 1 : 0;
}

// The reverse lookup of SetTVFormat. A standard not in the table returns 0, as a failure does.
int32_t CDSControl::GetTVFormat() {
  if (!m_pVCap) return 0;
  auto decoder = m_pVCap.As<IAMAnalogVideoDecoder>();
  long value = 0;
  if (!decoder || decoder->get_TVFormat(&value) != S_OK) return 0;
  for (int code = 1; code <= 9; ++code)
    if (kStandards[code] == value) return code;
  return 0;
}

// property (0 to 3) is passed straight through as the proc-amp property. Every failure returns -1.
int32_t CDSControl::GetVideoProcAmp(int32_t property) {
  if (!m_pVCap) return -1;
  ComPtr<IAMVideoProcAmp> amp;
  if (FAILED(m_pVCap.As(&amp)) || property < 0 || property > 3) return -1;
  long value = 0, flags = 0;
  if (amp->Get(property, &value, &flags) != S_OK) return -1;
  return static_cast<int32_t>(value);
}

// Property 4 sets all four properties to 5000. The Set results are never checked, so 1 means only
// that the property was accepted.
int32_t CDSControl::SetVideoProcAmp(int32_t property, int32_t value) {
  if (!m_pVCap) return 0;
  ComPtr<IAMVideoProcAmp> amp;
  if (FAILED(m_pVCap.As(&amp))) return 0;
  if (property >= 0 && property <= 3) {
    amp->Set(property, value, VideoProcAmp_Flags_Manual);
    return 1;
  }
  if (property == 4) {
    for (long p = 0; p <= 3; ++p) amp->Set(p, 5000, VideoProcAmp_Flags_Manual);
    return 1;
  }
  return 0;
}

// Tries channels 1 to 125. For each channel with a signal it asks a yes/no question with the text
// in the caption. No drops the tuner, so later calls end with the null-tuner message.
void CDSControl::Scan() {
  if (!m_pTVTuner) {
    SetLastMessage("In CDSControl::Scan(): The IAMTVTuner is NULL!");
    return;
  }
  for (long channel = 1; channel <= 125; ++channel) {
    long found = 0;
    if (FAILED(m_pTVTuner->AutoTune(channel, &found)) || !found) continue;
    char caption[128];
    wsprintfA(caption, "The channel %ld has signal!", channel);
    if (MessageBoxA(0, "", caption, MB_YESNO) == IDNO) {
      m_pTVTuner = nullptr;
      return;
    }
  }
}

// ---- closed-caption graph -----------------------------------------------------------------

int32_t CDSControl::CreateCCFilters() {
  // Creates the graph, looks up the capture device, and creates the builder and the overlay mixer.
  // Only the creation failures release the caption filters.
  if (Create(CLSID_FilterGraph, CLSCTX_INPROC, m_pGraph) != S_OK) {
    SetLastMessage("Cannot create FilterGraph!");
    ReleaseCCFilters();
    return 0;
  }
  FindVideoCaptureFilter();
  if (Create(CLSID_CaptureGraphBuilder, CLSCTX_INPROC, m_pBuilder) != S_OK) {
    SetLastMessage("Cannot create Capture graph builder!");
    ReleaseCCFilters();
    return 0;
  }
  if (Create(CLSID_OverlayMixer, CLSCTX_INPROC_SERVER, m_pOverlayMixer) != S_OK) {
    SetLastMessage("Cannot create Overlay Mixer!");
    ReleaseCCFilters();
    return 0;
  }
  if (m_pBuilder->SetFiltergraph(m_pGraph.Get()) != S_OK) {
    SetLastMessage("Cannot give graph to builder");
    return 0;
  }
  return 1;
}

// Both parameters are unused. The graph is built but not run; RunCCGraph runs it and sets the
// mode.
int32_t CDSControl::ClosedCaptionInitial(int32_t, int32_t) {
  // The graph is stopped here, so DismantleMode is told not to stop it again.
  StopGraph();
  // A caption graph is rebuilt on its own filters; any other graph (a
  // preview, a recording, or none) is dismantled as the mode says and the
  // caption graph starts afresh.
  const bool reuse = m_nMode == kModeClosedCaption;
  DismantleMode(/*stop=*/false, /*forCaptions=*/true);
  if (!reuse && !CreateCCFilters()) return 0;
  if (!m_pVCap || m_pGraph->AddFilter(m_pVCap.Get(), nullptr) != S_OK) {
    SetLastMessage("AddFilter m_pVCap is fail!");
    return 0;
  }
  if (m_pGraph->AddFilter(m_pOverlayMixer.Get(), nullptr) != S_OK) {
    SetLastMessage("Add Overlay Mixer Filter is fail!");
    return 0;
  }
  ComPtr<IPin> previewPin = NthPin(m_pVCap.Get(), 1);
  ComPtr<IPin> mixerVideoIn = FirstPin(m_pOverlayMixer.Get(), PINDIR_INPUT);
  // This failure and the decoder failure below also reset m_nMode, so the next DismantleMode takes
  // its default branch.
  if (!previewPin || !mixerVideoIn || FAILED(m_pGraph->Connect(previewPin.Get(), mixerVideoIn.Get()))) {
    ReleaseCCFilters();
    m_nMode = kModeNone;
    return 0;
  }
  ComPtr<IUnknown> decoder;
  if (FAILED(AddFilterByName(u"CC Decoder", decoder.Put())) || FAILED(decoder.As(&m_pCCDecoder))) {
    SetLastMessage("Cannot find CC Decoder Filter!");
    ReleaseCCFilters();
    m_nMode = kModeNone;
    return 0;
  }
  ComPtr<IPin> vbiOut, vbiIn, ccOut;
  FindPinByName(m_pVCap.Get(), u"VBI", vbiOut.Put());
  FindPinByName(m_pCCDecoder.Get(), u"VBI", vbiIn.Put());
  // The VBI and CC links are attempted only when both pins exist, and their results are not
  // checked.
  if (vbiOut && vbiIn) m_pGraph->Connect(vbiOut.Get(), vbiIn.Get());
  ComPtr<IPin> mixerCaptionIn = FirstPin(m_pOverlayMixer.Get(), PINDIR_INPUT, mixerVideoIn.Get());
  FindPinByName(m_pCCDecoder.Get(), u"CC", ccOut.Put());
  if (ccOut && mixerCaptionIn) m_pGraph->Connect(ccOut.Get(), mixerCaptionIn.Get());

  ComPtr<IAMLine21Decoder> line21;
  if (m_pBuilder->FindInterface(&PIN_CATEGORY_VBI, m_pVCap.Get(), IidOf<IAMLine21Decoder>(), line21.PutVoid()) ==
      S_OK) {
    // A transparent background draws the captions straight over the video.
    line21->SetDrawBackgroundMode(AM_L21_DRAWBGMODE_Transparent);
    line21 = nullptr;
  } else {
    SetLastMessage("Cannot find IID_IAMLine21Decoder interface of VBI pin!");
  }
  ComPtr<IPin> mixerOut = FirstPin(m_pOverlayMixer.Get(), PINDIR_OUTPUT);
  if (!mixerOut || FAILED(m_pBuilder->RenderStream(nullptr, mixerOut.Get(), nullptr, nullptr))) {
    SetLastMessage("Cannot render output pin of Overlay Mixer!");
    return 0;
  }
  if (m_pBuilder->FindInterface(&PIN_CATEGORY_PREVIEW, m_pVCap.Get(), IidOf<IVideoWindow>(), m_pVW.PutVoid()) !=
      S_OK) {
    SetLastMessage("In ClosedCaptionInitial(): cannot find IVideoWindow interface!");
    return 0;
  }
  return 1;
}

// Like BindWindow, but it also places and shows the window, with a plain WS_CHILD style. It
// returns hwnd's first child window as GetWindow reports it.
HWND CDSControl::SetCCWindow(HWND hwnd) {
  m_hWndOwner = hwnd;
  if (m_pVW) {
    m_pVW->put_Owner(hwnd);
    m_pVW->put_WindowStyle(WS_CHILD);
    m_pVW->SetWindowPosition(m_nLeft, m_nTop, m_nWidth, m_nHeight);
    m_pVW->put_Visible(OATRUE);
    m_pVW->put_MessageDrain(m_hWndOwner);
  }
  return GetWindow(hwnd, GW_CHILD);
}

// A failed Run stops the graph, yet the function returns 1 and sets caption mode; only a missing
// graph or control interface returns 0.
int32_t CDSControl::RunCCGraph() {
  ComPtr<IMediaControl> control;
  if (!m_pGraph || FAILED(m_pGraph.As(&control))) {
    SetLastMessage("Cannot previewing!");
    return 0;
  }
  if (FAILED(control->Run())) control->Stop();
  control = nullptr;
  m_nMode = kModeClosedCaption;
  return 1;
}

// Unlinks and removes the caption filters but keeps their references, so ClosedCaptionInitial can
// add them again and ReleaseCCFilters can drop them.
void CDSControl::RemoveCCFilters() {
  if (m_pVW) {
    m_pVW->put_Owner(0);
    m_pVW->put_Visible(OAFALSE);
    m_pVW = nullptr;
  }
  if (!m_pGraph) return;
  // Disconnects both ends of a pin's link, and does nothing for a null or unconnected pin.
  auto disconnectPeer = [&](IPin* pin) {
    ComPtr<IPin> to;
    if (pin && SUCCEEDED(pin->ConnectedTo(to.Put())) && to) {
      m_pGraph->Disconnect(to.Get());
      m_pGraph->Disconnect(pin);
    }
  };
  if (m_pVCap) disconnectPeer(NthPin(m_pVCap.Get(), 1).Get());
  ComPtr<IPin> vbiOut, vbiIn;
  if (m_pVCap) FindPinByName(m_pVCap.Get(), u"VBI", vbiOut.Put());
  if (m_pCCDecoder) FindPinByName(m_pCCDecoder.Get(), u"VBI", vbiIn.Put());
  if (vbiOut) m_pGraph->Disconnect(vbiOut.Get());
  if (vbiIn) m_pGraph->Disconnect(vbiIn.Get());
  if (m_pCCDecoder) {
    for (auto& pin : Pins(m_pCCDecoder.Get())) {
      ComPtr<IPin> to;
      if (SUCCEEDED(pin->ConnectedTo(to.Put())) && to && Direction(to.Get()) == PINDIR_INPUT) {
        m_pGraph->Disconnect(to.Get());
        m_pGraph->Disconnect(pin.Get());
      }
    }
  }
  ComPtr<IBaseFilter> line21;
  if (SUCCEEDED(m_pGraph->FindFilterByName(u"Line 21 Decoder", line21.Put())) && line21) {
    disconnectPeer(FirstPin(line21.Get(), PINDIR_OUTPUT).Get());
  }
  if (m_pOverlayMixer && FAILED(m_pGraph->RemoveFilter(m_pOverlayMixer.Get())))
    SetLastMessage("Remove Overlay Mixer filter failure!");
  if (m_pCCDecoder) m_pGraph->RemoveFilter(m_pCCDecoder.Get());
  if (m_pVCap) m_pGraph->RemoveFilter(m_pVCap.Get());
  if (line21) m_pGraph->RemoveFilter(line21.Get());
}

// Drops the caption references, with the graph last, and always returns 1.
int32_t CDSControl::ReleaseCCFilters() {
  m_pVCap = nullptr;
  m_pCCDecoder = nullptr;
  m_pOverlayMixer = nullptr;
  m_pBuilder = nullptr;
  m_pGraph = nullptr;
  return 1;
}

// ---- still frames ------------------------------------------------------------------------------

// The frame filter implements IFrameSnapshot under its own declaration: the
// call is matched by interface identifier and layout, as across any
// component boundary, so the C++ dynamic-type check does not apply.
__attribute__((no_sanitize("vptr"))) int32_t CDSControl::GrabFrame(BYTE* pixels, int32_t width, int32_t height) {
  // Needs the pause video filter of a preview or recording graph. Only a missing filter or
  // interface returns 0; a frame that never came, or a wait that ran out, still returns 1.
  if (!m_pPauseVideo) return 0;
  ComPtr<IFrameSnapshot> snapshot;
  if (m_pPauseVideo.As(&snapshot) != S_OK) return 0;
  // Cleared before the request, so a 1 left by an earlier grab cannot end this wait early.
  g_bSnapshotDone.store(0, std::memory_order_release);
  // The filter is told the area's size, so it never writes past it. When it
  // answers that no frame will come (its stream is not running), waiting for
  // the callback would only freeze the caller.
  const HRESULT hr = snapshot->TakeSnapshotInto(pixels, width, height, SnapshotDone);
  const bool frameComing = hr == S_OK;
  // A bounded yield loop: the filter calls back from its streaming thread.
  for (uint32_t passes = 0; frameComing && g_bSnapshotDone.load(std::memory_order_acquire) == 0;) {
    Sleep(0);
    if (++passes > 10'000'000u) break;
  }
  // Releases the snapshot interface before returning.
  snapshot = nullptr;
  return 1;
}

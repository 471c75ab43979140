// zorv-preview-demo: shows the first video input's live picture through the
// platform's own graph (capture pin -> converter -> renderer), in a window of
// its own when there is a display. Without a display it runs the same graph
// for a few seconds and reports how many frames were drawn and dropped.
//   zorv-preview-demo [--seconds N] [--svideo|--composite] [--brightness 0..10000]
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "platform/display/gdi.h"
#include "platform/media/base.h"

using namespace platform::media;
using platform::com::ComPtr;

namespace {

// Set only by OnSignal and polled by the wait loop in main; sig_atomic_t is the type a signal
// handler may write to.
volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

// Prints the failing step with its result code in hex and gives exit status 1, so each early exit
// in main reads as one return statement.
int Fail(const char* what, HRESULT hr) {
  std::fprintf(stderr, "zorv-preview-demo: %s (error %x)\n", what, static_cast<unsigned>(hr));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // A value of -1 marks an option that was not given: seconds then gets a default once it is known
  // whether there is a display, and route and brightness leave the card as it is.
  int seconds = -1;
  long route = -1, brightness = -1;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // An option that needs a value but ends the line falls through to the usage message; a value
    // that is not a number reads as 0.
    if (a == "--seconds" && i + 1 < argc) seconds = std::atoi(argv[++i]);
    else if (a == "--svideo") route = 0;
    else if (a == "--composite") route = 2;
    else if (a == "--brightness" && i + 1 < argc) brightness = std::atol(argv[++i]);
    else {
      std::fprintf(stderr, "usage: zorv-preview-demo [--seconds N] [--svideo|--composite] [--brightness 0..10000]\n");
      return 2;
    }
  }
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  CoInitialize(nullptr);

  auto devices = EnumerateDevices(CLSID_VideoInputDeviceCategory);
  if (devices.empty()) return Fail("no video input device", E_FAIL);
  std::printf("video input: %s (%s)\n", platform::com::ToUtf8(devices.front().friendlyName).c_str(),
              devices.front().path.c_str());
  ComPtr<IGraphBuilder> graph;
  ComPtr<ICaptureGraphBuilder> builder;
  ComPtr<IBaseFilter> card;
  HRESULT hr = CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC, IidOf<IGraphBuilder>(), graph.PutVoid());
  if (FAILED(hr)) return Fail("cannot create the filter graph", hr);
  CoCreateInstance(CLSID_CaptureGraphBuilder, nullptr, CLSCTX_INPROC, IidOf<ICaptureGraphBuilder>(),
                   builder.PutVoid());
  // The builder works on this graph, so RenderStream and FindInterface below add to and search the
  // same set of filters.
  builder->SetFiltergraph(graph.Get());
  if (FAILED(hr = devices.front().create(card.Put()))) return Fail("cannot open the device", hr);
  graph->AddFilter(card.Get(), nullptr);

  // Each listed filter with that crossbar name is created and asked to route input `route` to
  // output 0; a filter that cannot be created is passed over.
  if (route >= 0) {
    for (auto& f : NamedFilters()) {
      if (f.name != u"Conexant Crossbar") continue;
      ComPtr<IAMCrossbar> crossbar;
      if (SUCCEEDED(CoCreateInstance(f.clsid, nullptr, CLSCTX_INPROC, IidOf<IAMCrossbar>(), crossbar.PutVoid())))
        crossbar->Route(0, route);
    }
  }
  if (brightness >= 0) {
    if (auto amp = card.As<IAMVideoProcAmp>()) amp->Set(VideoProcAmp_Brightness, brightness, VideoProcAmp_Flags_Manual);
  }

  ComPtr<IPin> capture;
  card->FindPin(u"Capture", capture.Put());
  if (!capture) return Fail("the device has no capture pin", E_FAIL);
  // Keeps the frame interval the pin reports and asks for 640x480 YUY2; the interval is copied out
  // before DeleteMediaType frees the type that GetFormat allocated.
  if (auto cfg = capture.As<IAMStreamConfig>()) {
    AM_MEDIA_TYPE* mt = nullptr;
    if (SUCCEEDED(cfg->GetFormat(&mt))) {
      MediaType t = MediaType::VideoRgb(MEDIASUBTYPE_YUY2, 640, 480, MediaType(*mt).Video()->AvgTimePerFrame);
      DeleteMediaType(mt);
      cfg->SetFormat(t.Ptr());
    }
  }
  // With no category or sink given, the builder adds whatever the capture pin needs in order to
  // reach a renderer.
  if (FAILED(hr = builder->RenderStream(nullptr, capture.Get(), nullptr, nullptr)))
    return Fail("cannot render the capture pin", hr);
  ComPtr<IVideoWindow> window;
  GUID category = PIN_CATEGORY_CAPTURE;
  // Searches downstream of the card's capture pin for a video window; finding none means there is
  // no display, and handle stays 0.
  builder->FindInterface(&category, card.Get(), IidOf<IVideoWindow>(), window.PutVoid());
  OAHWND handle = 0;
  if (window) {
    window->SetWindowPosition(100, 100, 640, 480);
    window->put_Visible(OATRUE);
    window->get_WindowHandle(&handle);
  }
  // Without --seconds, a run with a window lasts an hour and a run without one lasts three
  // seconds.
  if (seconds < 0) seconds = handle ? 3600 : 3;
  std::printf(handle ? "showing the live picture for %d s (Ctrl-C ends)\n" : "no display: running %d s without one\n",
              seconds);
  auto control = ComPtr<IGraphBuilder>(graph).As<IMediaControl>();
  if (FAILED(hr = control->Run())) return Fail("cannot run the graph", hr);
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!g_stop && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  control->Stop();
  long delivered = 0, dropped = 0;
  // The counters come from the card filter; if it has no IAMDroppedFrames, both counts stay 0 and
  // the exit status is 1.
  if (auto counters = card.As<IAMDroppedFrames>()) {
    counters->GetNumNotDropped(&delivered);
    counters->GetNumDropped(&dropped);
  }
  std::printf("frames delivered: %ld, dropped: %ld\n", delivered, dropped);
  // Every COM pointer is released before CoUninitialize, the window and control first and the
  // graph last.
  window = nullptr;
  control = nullptr;
  builder = nullptr;
  card = nullptr;
  graph = nullptr;
  CoUninitialize();
  return delivered > 0 ? 0 : 1;
}

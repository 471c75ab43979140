// The media graph's interfaces, as the capture code calls them.
//
// Data flow (push model): a source filter's streaming thread takes an
// IMediaSample per frame or audio block from its connection's pool
// (IMemAllocator, negotiated when the pins connect and sized when the graph
// pauses) and delivers it through its output
// pin to the connected input pin's IMemInputPin::Receive. Filters that
// transform (colour conversion, the frame filter) deliver downstream on the
// same thread; filters that decouple (Smart Tee's preview branch, the AVI
// writer's disk thread) hand off to a thread of their own and never block
// the caller. A sample is reference counted: whoever keeps it past Receive
// adds a reference, and its last Release gives the buffer back to its owner
// (for a device, the driver's buffer).
//
// Ownership at the boundaries:
// - Interface pointers returned through out parameters carry one reference
//   for the caller (enumerators, ConnectedTo, QueryPinInfo's pFilter, ...).
// - AM_MEDIA_TYPE* returned through out parameters (GetFormat, enumerated
//   types) is CoTaskMemAlloc'ed; the caller frees it with DeleteMediaType.
//   A media type filled in place (ConnectionMediaType) is freed with
//   FreeMediaType.
// - A filter holds a plain pointer to the graph it joined (the graph holds
//   the filter), and pins hold a plain pointer to their filter.
#pragma once

#include "platform/com/com.h"
#include "platform/media/formats.h"

using platform::com::Guid;

struct IBaseFilter;
struct IFilterGraph;
struct IGraphBuilder;
struct IMediaSample;
struct IReferenceClock;

enum PIN_DIRECTION { PINDIR_INPUT = 0, PINDIR_OUTPUT = 1 };
enum FILTER_STATE { State_Stopped = 0, State_Paused = 1, State_Running = 2 };

constexpr int MAX_PIN_NAME = 128;
constexpr int MAX_FILTER_NAME = 128;

struct PIN_INFO {
  IBaseFilter* pFilter;  // carries a reference
  PIN_DIRECTION dir;
  WCHAR achName[MAX_PIN_NAME];
};

struct FILTER_INFO {
  WCHAR achName[MAX_FILTER_NAME];
  IFilterGraph* pGraph;  // carries a reference when not null
};

struct IEnumMediaTypes : IUnknown {
  static constexpr GUID kIid = Guid("{89C31040-846B-11CE-97D3-00AA0055595A}");
  virtual HRESULT Next(ULONG count, AM_MEDIA_TYPE** types, ULONG* fetched) = 0;
  virtual HRESULT Skip(ULONG count) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumMediaTypes** out) = 0;
};

struct IPin : IUnknown {
  static constexpr GUID kIid = Guid("{56A86891-0AD4-11CE-B03A-0020AF0BA770}");
  virtual HRESULT Connect(IPin* receivePin, const AM_MEDIA_TYPE* mt) = 0;
  virtual HRESULT ReceiveConnection(IPin* connector, const AM_MEDIA_TYPE* mt) = 0;
  virtual HRESULT Disconnect() = 0;
  virtual HRESULT ConnectedTo(IPin** pin) = 0;
  virtual HRESULT ConnectionMediaType(AM_MEDIA_TYPE* mt) = 0;
  virtual HRESULT QueryPinInfo(PIN_INFO* info) = 0;
  virtual HRESULT QueryDirection(PIN_DIRECTION* dir) = 0;
  virtual HRESULT QueryId(LPWSTR* id) = 0;
  virtual HRESULT QueryAccept(const AM_MEDIA_TYPE* mt) = 0;
  virtual HRESULT EnumMediaTypes(IEnumMediaTypes** out) = 0;
  virtual HRESULT EndOfStream() = 0;
};

struct IEnumPins : IUnknown {
  static constexpr GUID kIid = Guid("{56A86892-0AD4-11CE-B03A-0020AF0BA770}");
  virtual HRESULT Next(ULONG count, IPin** pins, ULONG* fetched) = 0;
  virtual HRESULT Skip(ULONG count) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumPins** out) = 0;
};

struct IMediaSample : IUnknown {
  static constexpr GUID kIid = Guid("{56A8689A-0AD4-11CE-B03A-0020AF0BA770}");
  virtual HRESULT GetPointer(BYTE** buffer) = 0;
  virtual LONG GetSize() = 0;
  // Stream times in 100 ns units, relative to the graph's start.
  virtual HRESULT GetTime(REFERENCE_TIME* start, REFERENCE_TIME* stop) = 0;
  virtual HRESULT SetTime(const REFERENCE_TIME* start, const REFERENCE_TIME* stop) = 0;
  virtual HRESULT IsDiscontinuity() = 0;
  virtual HRESULT SetDiscontinuity(BOOL discontinuity) = 0;
  virtual LONG GetActualDataLength() = 0;
  virtual HRESULT SetActualDataLength(LONG length) = 0;
  // Media times: for video the frame number (gaps mean dropped frames), for
  // audio the sample count.
  virtual HRESULT GetMediaTime(LONGLONG* start, LONGLONG* stop) = 0;
  virtual HRESULT SetMediaTime(const LONGLONG* start, const LONGLONG* stop) = 0;
  // S_OK when the sample decodes on its own (a key frame), S_FALSE when it
  // needs the ones before it. New samples are sync points.
  virtual HRESULT IsSyncPoint() = 0;
  virtual HRESULT SetSyncPoint(BOOL syncPoint) = 0;
};

// What a connection asks of its sample pool: at most cBuffers buffers of
// cbBuffer bytes each.
struct ALLOCATOR_PROPERTIES {
  long cBuffers;
  long cbBuffer;
  long cbAlign;
  long cbPrefix;
};

// GetBuffer flag: fail at once (VFW_E_TIMEOUT) instead of waiting when every
// buffer is in use.
constexpr DWORD AM_GBF_NOWAIT = 4;

// A pool of samples shared by the two pins of a connection. A sample's last
// Release gives its buffer back to the pool, which hands it out again.
struct IMemAllocator : IUnknown {
  static constexpr GUID kIid = Guid("{56A8689C-0AD4-11CE-B03A-0020AF0BA770}");
  virtual HRESULT SetProperties(ALLOCATOR_PROPERTIES* request, ALLOCATOR_PROPERTIES* actual) = 0;
  virtual HRESULT GetProperties(ALLOCATOR_PROPERTIES* props) = 0;
  // Commit makes buffers available; Decommit frees the free ones, and the
  // others as they come back.
  virtual HRESULT Commit() = 0;
  virtual HRESULT Decommit() = 0;
  virtual HRESULT GetBuffer(IMediaSample** sample, REFERENCE_TIME* start, REFERENCE_TIME* stop, DWORD flags) = 0;
  virtual HRESULT ReleaseBuffer(IMediaSample* sample) = 0;
};

struct IMemInputPin : IUnknown {
  static constexpr GUID kIid = Guid("{56A8689D-0AD4-11CE-B03A-0020AF0BA770}");
  // The input pin's pool, which the output pin uses for the connection.
  virtual HRESULT GetAllocator(IMemAllocator** allocator) = 0;
  virtual HRESULT NotifyAllocator(IMemAllocator* allocator, BOOL readOnly) = 0;
  // How many buffers the input side may hold at once (queues downstream).
  virtual HRESULT GetAllocatorRequirements(ALLOCATOR_PROPERTIES* props) = 0;
  // Called on the upstream filter's streaming thread. Returns S_OK to keep
  // the stream going, S_FALSE or a failure to ask the sender to stop.
  virtual HRESULT Receive(IMediaSample* sample) = 0;
  // S_OK when Receive may block (wait on a device, a display, a queue),
  // S_FALSE when it never does: a sender may then deliver on its own thread.
  virtual HRESULT ReceiveCanBlock() = 0;
};

struct IReferenceClock : IUnknown {
  static constexpr GUID kIid = Guid("{56A86897-0AD4-11CE-B03A-0020AF0BA770}");
  virtual HRESULT GetTime(REFERENCE_TIME* time) = 0;
};

struct IMediaFilter : IUnknown {
  static constexpr GUID kIid = Guid("{56A86899-0AD4-11CE-B03A-0020AF0BA770}");
  virtual HRESULT GetClassID(CLSID* clsid) = 0;
  virtual HRESULT Stop() = 0;
  virtual HRESULT Pause() = 0;
  virtual HRESULT Run(REFERENCE_TIME start) = 0;
  virtual HRESULT GetState(DWORD timeoutMs, FILTER_STATE* state) = 0;
  virtual HRESULT SetSyncSource(IReferenceClock* clock) = 0;
  virtual HRESULT GetSyncSource(IReferenceClock** clock) = 0;
};

struct IBaseFilter : IMediaFilter {
  static constexpr GUID kIid = Guid("{56A86895-0AD4-11CE-B03A-0020AF0BA770}");
  virtual HRESULT EnumPins(IEnumPins** out) = 0;
  virtual HRESULT FindPin(LPCWSTR id, IPin** pin) = 0;
  virtual HRESULT QueryFilterInfo(FILTER_INFO* info) = 0;
  virtual HRESULT JoinFilterGraph(IFilterGraph* graph, LPCWSTR name) = 0;
  virtual HRESULT QueryVendorInfo(LPWSTR* info) = 0;
};

struct IEnumFilters : IUnknown {
  static constexpr GUID kIid = Guid("{56A86893-0AD4-11CE-B03A-0020AF0BA770}");
  virtual HRESULT Next(ULONG count, IBaseFilter** filters, ULONG* fetched) = 0;
  virtual HRESULT Skip(ULONG count) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumFilters** out) = 0;
};

struct IFilterGraph : IUnknown {
  static constexpr GUID kIid = Guid("{56A8689F-0AD4-11CE-B03A-0020AF0BA770}");
  virtual HRESULT AddFilter(IBaseFilter* filter, LPCWSTR name) = 0;
  virtual HRESULT RemoveFilter(IBaseFilter* filter) = 0;
  virtual HRESULT EnumFilters(IEnumFilters** out) = 0;
  virtual HRESULT FindFilterByName(LPCWSTR name, IBaseFilter** filter) = 0;
  virtual HRESULT ConnectDirect(IPin* out, IPin* in, const AM_MEDIA_TYPE* mt) = 0;
  virtual HRESULT Reconnect(IPin* pin) = 0;
  virtual HRESULT Disconnect(IPin* pin) = 0;
  virtual HRESULT SetDefaultSyncSource() = 0;
};

struct IGraphBuilder : IFilterGraph {
  static constexpr GUID kIid = Guid("{56A868A9-0AD4-11CE-B03A-0020AF0BA770}");
  // Intelligent connect: directly, else through one converter.
  virtual HRESULT Connect(IPin* out, IPin* in) = 0;
  // Connects an output pin to a new default renderer for its media.
  virtual HRESULT Render(IPin* out) = 0;
};

// Filters report to the graph through this interface (any thread).
struct IMediaEventSink : IUnknown {
  static constexpr GUID kIid = Guid("{56A868A2-0AD4-11CE-B03A-0020AF0BA770}");
  virtual HRESULT Notify(long code, LONG_PTR param1, LONG_PTR param2) = 0;
};

constexpr long EC_COMPLETE = 0x01;
constexpr long EC_USERABORT = 0x02;
constexpr long EC_ERRORABORT = 0x03;
constexpr long EC_STREAM_ERROR_STOPPED = 0x06;
constexpr long EC_DEVICE_LOST = 0x1F;

struct IAMCollection;

struct IMediaControl : IUnknown {
  static constexpr GUID kIid = Guid("{56A868B1-0AD4-11CE-B03A-0020AF0BA770}");
  virtual HRESULT Run() = 0;
  virtual HRESULT Pause() = 0;
  virtual HRESULT Stop() = 0;
  virtual HRESULT GetState(LONG timeoutMs, long* state) = 0;
  virtual HRESULT RenderFile(BSTR file) = 0;
  virtual HRESULT AddSourceFilter(BSTR file, IUnknown** filter) = 0;
  virtual HRESULT get_FilterCollection(IUnknown** collection) = 0;
  virtual HRESULT get_RegFilterCollection(IUnknown** collection) = 0;
  virtual HRESULT StopWhenReady() = 0;
};

struct IMediaEvent : IUnknown {
  static constexpr GUID kIid = Guid("{56A868B6-0AD4-11CE-B03A-0020AF0BA770}");
  virtual HRESULT GetEventHandle(OAEVENT* handle) = 0;
  // E_ABORT when no event arrives within the time-out.
  virtual HRESULT GetEvent(long* code, LONG_PTR* param1, LONG_PTR* param2, long timeoutMs) = 0;
  virtual HRESULT WaitForCompletion(long timeoutMs, long* code) = 0;
  virtual HRESULT CancelDefaultHandling(long code) = 0;
  virtual HRESULT RestoreDefaultHandling(long code) = 0;
  virtual HRESULT FreeEventParams(long code, LONG_PTR param1, LONG_PTR param2) = 0;
};

struct IMediaEventEx : IMediaEvent {
  static constexpr GUID kIid = Guid("{56A868C0-0AD4-11CE-B03A-0020AF0BA770}");
  virtual HRESULT SetNotifyWindow(OAHWND window, long message, LONG_PTR instance) = 0;
  virtual HRESULT SetNotifyFlags(long flags) = 0;
  virtual HRESULT GetNotifyFlags(long* flags) = 0;
};

// ---- registered-filter collection ----------------------------------------

struct IAMCollection : IUnknown {
  static constexpr GUID kIid = Guid("{56A868B9-0AD4-11CE-B03A-0020AF0BA770}");
  virtual HRESULT get_Count(LONG* count) = 0;
  virtual HRESULT Item(long index, IUnknown** item) = 0;
  virtual HRESULT get__NewEnum(IUnknown** out) = 0;
};

struct IFilterInfo : IUnknown {
  static constexpr GUID kIid = Guid("{56A868BA-0AD4-11CE-B03A-0020AF0BA770}");
  virtual HRESULT FindPin(BSTR name, IUnknown** pin) = 0;
  virtual HRESULT get_Name(BSTR* name) = 0;
  virtual HRESULT get_VendorInfo(BSTR* info) = 0;
  virtual HRESULT get_Filter(IUnknown** filter) = 0;
  virtual HRESULT get_Pins(IUnknown** pins) = 0;
  virtual HRESULT get_IsFileSource(LONG* isSource) = 0;
  virtual HRESULT get_Filename(BSTR* name) = 0;
  virtual HRESULT put_Filename(BSTR name) = 0;
};

struct IRegFilterInfo : IUnknown {
  static constexpr GUID kIid = Guid("{56A868BB-0AD4-11CE-B03A-0020AF0BA770}");
  virtual HRESULT get_Name(BSTR* name) = 0;
  // Creates an instance of the registered filter, adds it to the graph and
  // gives its IFilterInfo.
  virtual HRESULT Filter(IUnknown** filterInfo) = 0;
};

// ---- capture graph builder ---------------------------------------------------

constexpr GUID PIN_CATEGORY_CAPTURE = Guid("{FB6C4281-0353-11D1-905F-0000C0CC16BA}");
constexpr GUID PIN_CATEGORY_PREVIEW = Guid("{FB6C4282-0353-11D1-905F-0000C0CC16BA}");
constexpr GUID PIN_CATEGORY_ANALOGVIDEOIN = Guid("{FB6C4283-0353-11D1-905F-0000C0CC16BA}");
constexpr GUID PIN_CATEGORY_VBI = Guid("{FB6C4284-0353-11D1-905F-0000C0CC16BA}");
constexpr GUID PIN_CATEGORY_CC = Guid("{FB6C4289-0353-11D1-905F-0000C0CC16BA}");

// Pins that belong to a category answer this (the graph builder asks it).
struct IPinCategory : IUnknown {
  static constexpr GUID kIid = Guid("{4E1C5B8A-2B61-4C38-9C0E-5A3B7E1D2C01}");
  virtual HRESULT GetCategory(GUID* category) = 0;
};

struct ICaptureGraphBuilder : IUnknown {
  static constexpr GUID kIid = Guid("{BF87B6E0-8C27-11D0-B3F0-00AA003761C5}");
  virtual HRESULT SetFiltergraph(IGraphBuilder* graph) = 0;
  virtual HRESULT GetFiltergraph(IGraphBuilder** graph) = 0;
  virtual HRESULT SetOutputFileName(const GUID* type, LPCWSTR file, IBaseFilter** mux, IUnknown** sink) = 0;
  // From the pin of `category` on `filter` (or `filter` itself when no
  // category) downstream, the first object that answers `iid`.
  virtual HRESULT FindInterface(const GUID* category, IBaseFilter* filter, REFIID iid, void** out) = 0;
  // `source` is a pin or a filter; with no category, no compressor and no
  // renderer, an output pin goes to a new default renderer.
  virtual HRESULT RenderStream(const GUID* category, IUnknown* source, IBaseFilter* compressor,
                               IBaseFilter* renderer) = 0;
};

// ---- device controls ----------------------------------------------------------

struct IAMStreamConfig : IUnknown {
  static constexpr GUID kIid = Guid("{C6E13340-30AC-11D0-A18C-00A0C9118956}");
  virtual HRESULT SetFormat(AM_MEDIA_TYPE* mt) = 0;
  virtual HRESULT GetFormat(AM_MEDIA_TYPE** mt) = 0;
  virtual HRESULT GetNumberOfCapabilities(int* count, int* size) = 0;
  virtual HRESULT GetStreamCaps(int index, AM_MEDIA_TYPE** mt, BYTE* caps) = 0;
};

enum AnalogVideoStandard : long {
  AnalogVideo_None = 0,
  AnalogVideo_NTSC_M = 0x1,
  AnalogVideo_NTSC_M_J = 0x2,
  AnalogVideo_NTSC_433 = 0x4,
  AnalogVideo_PAL_B = 0x10,
  AnalogVideo_PAL_D = 0x20,
  AnalogVideo_PAL_G = 0x40,
  AnalogVideo_PAL_H = 0x80,
  AnalogVideo_PAL_I = 0x100,
  AnalogVideo_PAL_M = 0x200,
  AnalogVideo_PAL_N = 0x400,
  AnalogVideo_PAL_60 = 0x800,
  AnalogVideo_SECAM_B = 0x1000,
  AnalogVideo_SECAM_D = 0x2000,
  AnalogVideo_SECAM_G = 0x4000,
  AnalogVideo_SECAM_H = 0x8000,
  AnalogVideo_SECAM_K = 0x10000,
  AnalogVideo_SECAM_K1 = 0x20000,
  AnalogVideo_SECAM_L = 0x40000,
  AnalogVideo_SECAM_L1 = 0x80000,
  AnalogVideo_PAL_N_COMBO = 0x100000,
};

struct IAMAnalogVideoDecoder : IUnknown {
  static constexpr GUID kIid = Guid("{C6E13350-30AC-11D0-A18C-00A0C9118956}");
  virtual HRESULT get_AvailableTVFormats(long* formats) = 0;
  virtual HRESULT put_TVFormat(long format) = 0;
  virtual HRESULT get_TVFormat(long* format) = 0;
  virtual HRESULT get_HorizontalLocked(long* locked) = 0;
  virtual HRESULT put_VCRHorizontalLocking(long lock) = 0;
  virtual HRESULT get_VCRHorizontalLocking(long* lock) = 0;
  virtual HRESULT get_NumberOfLines(long* lines) = 0;
  virtual HRESULT put_OutputEnable(long enable) = 0;
  virtual HRESULT get_OutputEnable(long* enable) = 0;
};

enum VideoProcAmpProperty : long {
  VideoProcAmp_Brightness = 0,
  VideoProcAmp_Contrast = 1,
  VideoProcAmp_Hue = 2,
  VideoProcAmp_Saturation = 3,
  VideoProcAmp_Sharpness = 4,
  VideoProcAmp_Gamma = 5,
};
enum VideoProcAmpFlags : long { VideoProcAmp_Flags_Auto = 1, VideoProcAmp_Flags_Manual = 2 };

struct IAMVideoProcAmp : IUnknown {
  static constexpr GUID kIid = Guid("{C6E13360-30AC-11D0-A18C-00A0C9118956}");
  virtual HRESULT GetRange(long property, long* min, long* max, long* step, long* defaultValue, long* flags) = 0;
  virtual HRESULT Set(long property, long value, long flags) = 0;
  virtual HRESULT Get(long property, long* value, long* flags) = 0;
};

enum PhysicalConnectorType : long {
  PhysConn_Video_Tuner = 1,
  PhysConn_Video_Composite = 2,
  PhysConn_Video_SVideo = 3,
  PhysConn_Video_VideoDecoder = 0x1000,
  PhysConn_Audio_Tuner = 0x1001,
  PhysConn_Audio_Line = 0x1002,
  PhysConn_Audio_AudioDecoder = 0x1007,
};

struct IAMCrossbar : IUnknown {
  static constexpr GUID kIid = Guid("{C6E13380-30AC-11D0-A18C-00A0C9118956}");
  virtual HRESULT get_PinCounts(long* outputs, long* inputs) = 0;
  virtual HRESULT CanRoute(long output, long input) = 0;
  // input -1 cuts the output.
  virtual HRESULT Route(long output, long input) = 0;
  virtual HRESULT get_IsRoutedTo(long output, long* input) = 0;
  virtual HRESULT get_CrossbarPinInfo(BOOL isInput, long index, long* related, long* type) = 0;
};

constexpr long AMTUNER_SUBCHAN_NO_TUNE = -2;
constexpr long AMTUNER_SUBCHAN_DEFAULT = -1;

struct IAMTVTuner : IUnknown {
  static constexpr GUID kIid = Guid("{211A8766-03AC-11D1-8D13-00AA00BD8339}");
  virtual HRESULT put_Channel(long channel, long videoSub, long audioSub) = 0;
  virtual HRESULT get_Channel(long* channel, long* videoSub, long* audioSub) = 0;
  virtual HRESULT ChannelMinMax(long* min, long* max) = 0;
  virtual HRESULT AutoTune(long channel, long* foundSignal) = 0;
  virtual HRESULT SignalPresent(long* strength) = 0;
};

enum AM_LINE21_DRAWBGMODE { AM_L21_DRAWBGMODE_Opaque = 0, AM_L21_DRAWBGMODE_Transparent = 1 };

struct IAMLine21Decoder : IUnknown {
  static constexpr GUID kIid = Guid("{6E8D4A21-310C-11D0-B79A-00AA003767A7}");
  virtual HRESULT GetDrawBackgroundMode(AM_LINE21_DRAWBGMODE* mode) = 0;
  virtual HRESULT SetDrawBackgroundMode(AM_LINE21_DRAWBGMODE mode) = 0;
};

// ---- recording -----------------------------------------------------------------------

struct IConfigAviMux : IUnknown {
  static constexpr GUID kIid = Guid("{5ACD6AA0-F482-11CE-8B67-00AA00A3F1A6}");
  virtual HRESULT SetMasterStream(LONG stream) = 0;
  virtual HRESULT GetMasterStream(LONG* stream) = 0;
  virtual HRESULT SetOutputCompatibilityIndex(BOOL oldIndex) = 0;
  virtual HRESULT GetOutputCompatibilityIndex(BOOL* oldIndex) = 0;
};

struct IFileSinkFilter : IUnknown {
  static constexpr GUID kIid = Guid("{A2104830-7C70-11CF-8BCE-00AA00A3F1A6}");
  virtual HRESULT SetFileName(LPCWSTR name, const AM_MEDIA_TYPE* mt) = 0;
  virtual HRESULT GetCurFile(LPWSTR* name, AM_MEDIA_TYPE* mt) = 0;
};

// Counters of a capture pin.
struct IAMDroppedFrames : IUnknown {
  static constexpr GUID kIid = Guid("{C6E13344-30AC-11D0-A18C-00A0C9118956}");
  virtual HRESULT GetNumDropped(long* dropped) = 0;
  virtual HRESULT GetNumNotDropped(long* delivered) = 0;
};

// Settings of a video compressor. Quality runs from 0.0 (smallest) to 1.0
// (best); a negative value asks for the codec's own default.
struct IAMVideoCompression : IUnknown {
  static constexpr GUID kIid = Guid("{C6E13343-30AC-11D0-A18C-00A0C9118956}");
  virtual HRESULT put_KeyFrameRate(long frames) = 0;
  virtual HRESULT get_KeyFrameRate(long* frames) = 0;
  virtual HRESULT put_Quality(double quality) = 0;
  virtual HRESULT get_Quality(double* quality) = 0;
};

// ---- video window ----------------------------------------------------------------------

struct IVideoWindow : IUnknown {
  static constexpr GUID kIid = Guid("{56A868B4-0AD4-11CE-B03A-0020AF0BA770}");
  virtual HRESULT put_Caption(BSTR caption) = 0;
  virtual HRESULT get_Caption(BSTR* caption) = 0;
  virtual HRESULT put_WindowStyle(long style) = 0;
  virtual HRESULT get_WindowStyle(long* style) = 0;
  virtual HRESULT put_Visible(long visible) = 0;
  virtual HRESULT get_Visible(long* visible) = 0;
  virtual HRESULT put_Owner(OAHWND owner) = 0;
  virtual HRESULT get_Owner(OAHWND* owner) = 0;
  virtual HRESULT put_MessageDrain(OAHWND drain) = 0;
  virtual HRESULT get_MessageDrain(OAHWND* drain) = 0;
  virtual HRESULT SetWindowPosition(long left, long top, long width, long height) = 0;
  virtual HRESULT GetWindowPosition(long* left, long* top, long* width, long* height) = 0;
  // The renderer's own window id (0 for a window without a display).
  virtual HRESULT get_WindowHandle(OAHWND* window) = 0;
};

// What the renderer does with interlaced video: the part of the platform's
// mixing-renderer deinterlace control that reports the method in use.
struct IVMRDeinterlaceControl9 : IUnknown {
  static constexpr GUID kIid = Guid("{A215FB8D-13C2-4F7F-993C-003D6271A459}");
  // The method applied to the frames of stream `streamId` (0: the only one):
  // GUID_NULL while they are shown as they come (progressive video, or no
  // interlaced frame drawn yet).
  virtual HRESULT GetActualDeinterlaceMode(DWORD streamId, GUID* mode) = 0;
};
// Our renderer's method: motion-adaptive, the first field's moment.
constexpr GUID DeinterlaceMode_MotionAdaptive = Guid("{6F1C2A7E-93B4-4C0D-8E21-5B7A9D3C0F16}");

// ---- device enumeration -------------------------------------------------------------

constexpr GUID CLSID_VideoInputDeviceCategory = Guid("{860BB310-5D01-11D0-BD3B-00A0C911CE86}");
constexpr GUID CLSID_AudioInputDeviceCategory = Guid("{33D9A762-90C8-11D0-BD43-00A0C911CE86}");
constexpr GUID CLSID_VideoCompressorCategory = Guid("{33D9A760-90C8-11D0-BD43-00A0C911CE86}");

struct IPropertyBag : IUnknown {
  static constexpr GUID kIid = Guid("{55272A00-42CB-11CE-8135-00AA004BB851}");
  virtual HRESULT Read(LPCWSTR name, VARIANT* value, IUnknown* errorLog) = 0;
  virtual HRESULT Write(LPCWSTR name, VARIANT* value) = 0;
};

struct IMoniker : IUnknown {
  static constexpr GUID kIid = Guid("{0000000F-0000-0000-C000-000000000046}");
  virtual HRESULT BindToObject(IUnknown* bindContext, IMoniker* left, REFIID iid, void** out) = 0;
  virtual HRESULT BindToStorage(IUnknown* bindContext, IMoniker* left, REFIID iid, void** out) = 0;
  virtual HRESULT GetDisplayName(IUnknown* bindContext, IMoniker* left, LPWSTR* name) = 0;
};

struct IEnumMoniker : IUnknown {
  static constexpr GUID kIid = Guid("{00000102-0000-0000-C000-000000000046}");
  virtual HRESULT Next(ULONG count, IMoniker** monikers, ULONG* fetched) = 0;
  virtual HRESULT Skip(ULONG count) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumMoniker** out) = 0;
};

struct ICreateDevEnum : IUnknown {
  static constexpr GUID kIid = Guid("{29840822-5B84-11D0-BD3B-00A0C911CE86}");
  // S_FALSE (and no enumerator) when the category is empty.
  virtual HRESULT CreateClassEnumerator(REFCLSID category, IEnumMoniker** out, DWORD flags) = 0;
};

// ---- class identifiers -------------------------------------------------------------

constexpr CLSID CLSID_FilterGraph = Guid("{E436EBB3-524F-11CE-9F53-0020AF0BA770}");
constexpr CLSID CLSID_CaptureGraphBuilder = Guid("{BF87B6E0-8C27-11D0-B3F0-00AA003761C5}");
constexpr CLSID CLSID_SystemDeviceEnum = Guid("{62BE5D10-60EB-11D0-BD3B-00A0C911CE86}");
constexpr CLSID CLSID_SmartTee = Guid("{CC58E280-8AA1-11D1-B3F1-00AA003761C5}");
constexpr CLSID CLSID_AviDest = Guid("{E2510970-F137-11CE-8B67-00AA00A3F1A6}");
constexpr CLSID CLSID_FileWriter = Guid("{8596E5F0-0DA5-11D0-BD21-00A0C911CE86}");
constexpr CLSID CLSID_Colour = Guid("{1643E180-90F5-11CE-97D5-00AA0055595A}");
constexpr CLSID CLSID_VideoRenderer = Guid("{70E102B0-5556-11CE-97C0-00AA0055595A}");
constexpr CLSID CLSID_OverlayMixer = Guid("{CD8743A1-3736-11D0-9E69-00C04FD7C15B}");
constexpr CLSID CLSID_Line21Decoder = Guid("{6E8D4A20-310C-11D0-B79A-00AA003767A7}");

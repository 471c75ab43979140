// Line-21 data of a running graph, for the host program (the command line's
// caption files and live caption text), without changing what the graph's
// builder asked for.
//
// The host hands the tap out (Host::Captions, asked as each graph leaves the
// stopped state). A graph that leaves the stopped state (Run, or Pause and a
// later Run) while the host hands one out, and that holds a filter with a
// free output pin of the VBI category, gets a "CC Decoder" on that pin and,
// behind it, a sink that hands the tap every sample's byte pairs with the
// sample's start time. The branch joins through the graph's start observer
// (base.h), so the graph itself knows nothing of captions. The branch stays
// for later runs of the graph, each of which feeds the tap handed out as it
// starts (with none handed out, the one it had). Times are stream times of
// that graph: the timeline of its other streams, the recorded frames' too.
// The branch hangs downstream of the capture filter, so the graph's
// teardown takes it away with everything else.
#pragma once

#include <memory>
#include <optional>

#include "platform/media/interfaces.h"
#include "platform/media/line21/cea608.h"

namespace platform::media {

// One sample of line-21 data: the field-1 pair, and the field-2 pair when
// the card delivers that field.
struct CaptionData {
  REFERENCE_TIME time = 0;
  line21::CaptionPair field1 = line21::kNullPair;
  std::optional<line21::CaptionPair> field2;
};

class CaptionTap {
 public:
  virtual ~CaptionTap() = default;
  // The outcome of joining a graph that starts (graph thread): S_OK when
  // the tap joined (or the branch from an earlier start now feeds it), or
  // why the graph runs without captions (no free VBI pin, no "CC Decoder",
  // a failed connection).
  virtual void OnJoin(HRESULT) {}
  // One sample (streaming thread): keep it short, never block on I/O.
  virtual void OnCaptionData(const CaptionData& data) = 0;
};

}  // namespace platform::media

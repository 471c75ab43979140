// Line-21 data of a running graph, for the host program (the command line's
// caption files and live caption text), without changing what the graph's
// builder asked for.
//
// While a tap is armed, a graph that leaves the stopped state (Run, or Pause
// and a later Run) and holds a filter with a free output pin of the VBI
// category gets a "CC Decoder" on that pin and, behind it, a sink that hands
// the tap every sample's byte pairs with the sample's start time. The branch
// stays for later runs of the graph, each of which feeds the tap armed as it
// starts. Times are stream times of that graph: the
// timeline of its other streams, the recorded frames' too. The branch hangs
// downstream of the capture filter, so the graph's teardown takes it away
// with everything else.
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
  // The outcome of joining a graph that starts (graph thread): S_OK, or why
  // the graph runs without captions.
  virtual void OnJoin(HRESULT) {}
  // One sample (streaming thread): keep it short, never block on I/O.
  virtual void OnCaptionData(const CaptionData& data) = 0;
};

// Arms the tap for graphs that start from now on; nullptr disarms. A graph
// already joined keeps its tap until it starts again with another one
// armed, or is torn down.
void ArmCaptionTap(std::shared_ptr<CaptionTap> tap);

// Called by the graph as it leaves the stopped state, before any filter
// changes state. S_OK when the armed tap joined the graph (or its branch
// from an earlier start now feeds it), S_FALSE when no tap is armed, or a
// failure code (no free VBI pin, no "CC Decoder", a failed connection; the
// graph runs on without the tap).
HRESULT JoinCaptionTap(IGraphBuilder* graph);

}  // namespace platform::media

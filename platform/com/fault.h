// Injected failures: a named platform call answers with a chosen result code
// instead of doing its work. Names are "Interface::Method" as the callers know
// them ("IMediaControl::Stop", "IGraphBuilder::Connect", "CoCreateInstance"),
// optionally qualified by a class identifier ("CoCreateInstance:{...}").
// Inactive unless a test sets a fault; the check is then one atomic load.
#pragma once

#include <string>
#include <string_view>

#include "platform/com/types.h"

namespace platform::com::fault {

// Result to return for `call`, or S_OK when the call should do its work.
HRESULT Check(std::string_view call);
HRESULT Check(std::string_view call, const GUID& qualifier);

// `count` < 0: fail every time until cleared; otherwise fail that many times.
void Set(std::string call, HRESULT result, int count = -1);
void Clear(std::string_view call);
void ClearAll();
// How many calls of that name were made since it was set (for assertions).
int Hits(std::string_view call);

}  // namespace platform::com::fault

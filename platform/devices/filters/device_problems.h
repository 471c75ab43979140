// Devices that cannot be used are never replaced silently: each problem is
// written to stderr once per process, as one line naming the device, the
// reason, a hint where one helps, and the device that stands in.
#pragma once

#include <string>
#include <vector>

#include "platform/devices/v4l2/v4l2_device.h"

namespace platform::devices::filters {

// What a user can do about an open error: EACCES/EPERM -> the 'video'
// group (or the 'audio' group for sound), EBUSY -> the processes holding
// the node (found through /proc/*/fd where readable). "" when nothing helps.
std::string OpenHint(int error, const std::string& node, bool audio);
// "1234 (ffmpeg), 1240 (obs)": the processes with `node` open, as far as
// /proc shows them.
std::string HoldersOf(const std::string& node);

// One line on stderr ("ZorvCap: " and the text), once per process for each
// distinct text; none while the host lists the problems itself
// (Host::QuietDeviceReports).
void ReportDeviceProblem(const std::string& text);

// "/dev/video0 cannot be used: open on /dev/video0: Permission denied;
// add your user to the 'video' group ...": without the stand-in part.
std::string DescribeNodeProblem(const NodeProblem& problem);

// "audio device hw:5 cannot be used: snd_pcm_open on hw:5: ...; hint".
std::string DescribeAudioProblem(const std::string& pcm, const std::string& error);

}  // namespace platform::devices::filters

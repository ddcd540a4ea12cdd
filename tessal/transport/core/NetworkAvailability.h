#pragma once

// The process-wide network-available flag. Up when the process starts (and
// again after the library's initialisation); the engine lowers and raises it
// on the platform's offline and online notices. Router links test it before
// and during every connection attempt and while reading: a link does not try
// while it is down and ends a running read loop when it goes down.
//
// One atomic; any thread may read or change it.
namespace NetworkAvailability {

bool isUp();
void set(bool up);

}  // namespace NetworkAvailability

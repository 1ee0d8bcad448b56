#pragma once
// Synthesized input as one SendInput batch, and what must follow when Windows
// takes only part of a batch. This header does not include <windows.h>:
// INPUT (struct tagINPUT) is complete only where the caller includes it.

#include <cstddef>
#include <vector>

struct tagINPUT;

namespace qv::platform::win32 {

// The key-up and button-up events that release every key and mouse button
// that the first `inserted` events of `inputs` left pressed, in reverse order
// of pressing. Empty when nothing is left down.
std::vector<tagINPUT> releases_after(const std::vector<tagINPUT>& inputs, std::size_t inserted);

// The absolute SendInput coordinate (0..65535 over the virtual desk) that
// Windows maps back to the pixel `pixel` of a virtual desk starting at
// `origin` and `extent` pixels long.
long absolute_coordinate(long pixel, long origin, long extent);

}  // namespace qv::platform::win32

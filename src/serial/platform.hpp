// The Windows serial communications calls: kernel32 itself on Windows, our
// stand-in over Linux's terminals on Linux.
#pragma once

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include "kernel32_posix/kernel32.h"
#endif

// The part of kernel32 that the serial code uses, offered over Linux's
// terminals: termios, and what only Linux has beside it (CMSPAR, speeds above
// 230400, TIOCGEXCL, SIGSTKFLT and SIGPOLL among the signals). It is built and
// tested on Linux only; the folder's name is for the termios interface it
// stands on, not a claim that it ports to other systems.
//
// Types, constants and calls carry their Windows names, layout and meaning, so
// the code above compiles unchanged against this header or <windows.h>.
// Handles are the file descriptors of open terminal devices.
#pragma once

#include <cstdint>

using BOOL = int;
using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using CHAR = char;
using HANDLE = void*;
using LPCSTR = const char*;
using LPVOID = void*;
using LPCVOID = const void*;
using LPDWORD = DWORD*;

struct SECURITY_ATTRIBUTES;
struct OVERLAPPED;
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;
using LPOVERLAPPED = OVERLAPPED*;

#define TRUE 1
#define FALSE 0
#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1)))

#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define OPEN_EXISTING 3u

#define NOPARITY 0
#define ODDPARITY 1
#define EVENPARITY 2
#define MARKPARITY 3
#define SPACEPARITY 4

#define ONESTOPBIT 0
#define ONE5STOPBITS 1
#define TWOSTOPBITS 2

#define DTR_CONTROL_DISABLE 0
#define DTR_CONTROL_ENABLE 1
#define DTR_CONTROL_HANDSHAKE 2

#define RTS_CONTROL_DISABLE 0
#define RTS_CONTROL_ENABLE 1
#define RTS_CONTROL_HANDSHAKE 2
#define RTS_CONTROL_TOGGLE 3

// The line settings of a comm port.
struct DCB {
    DWORD DCBlength;
    DWORD BaudRate;
    DWORD fBinary : 1;
    DWORD fParity : 1;
    DWORD fOutxCtsFlow : 1;
    DWORD fOutxDsrFlow : 1;
    DWORD fDtrControl : 2;
    DWORD fDsrSensitivity : 1;
    DWORD fTXContinueOnXoff : 1;
    DWORD fOutX : 1;
    DWORD fInX : 1;
    DWORD fErrorChar : 1;
    DWORD fNull : 1;
    DWORD fRtsControl : 2;
    DWORD fAbortOnError : 1;
    DWORD fDummy2 : 17;
    WORD wReserved;
    WORD XonLim;
    WORD XoffLim;
    BYTE ByteSize;
    BYTE Parity;
    BYTE StopBits;
    char XonChar;
    char XoffChar;
    char ErrorChar;
    char EofChar;
    char EvtChar;
    WORD wReserved1;
};
using LPDCB = DCB*;

extern "C" {

// Opens "\\.\COMn" (n from 1 to 256, no leading zero), the terminal device
// ttyS{n-1}, for exclusive use. The supported call is the one a synchronous
// comm client makes: read and/or write access, share mode 0, OPEN_EXISTING,
// no flags, attributes or template. The open waits for no carrier, never
// makes the port a controlling terminal, never hands out the number of a
// standard stream, and a child process does not inherit the port. A process
// may hold up to 16 ports at once; while it holds any, the signals that end
// it give up their exclusive use first (ending_signals.hpp).
HANDLE CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);

// The DCB describes the line as termios holds it; SetCommState accepts only
// what termios can hold: BaudRate one of 50, 75, 110, 134, 150, 200, 300,
// 600, 1200, 1800, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400,
// 460800, 500000, 576000, 921600, 1000000, 1152000, 1500000, 2000000,
// 2500000, 3000000, 3500000 or 4000000; 5 to 8 data bits; no, odd, even,
// mark or space parity; 1 or 2 stop bits; CTS/RTS handshake both ways or
// not at all; XON/XOFF either way, with distinct XonChar and XoffChar. The
// members a POSIX line cannot change (DTR, DSR, error and null handling,
// XON/XOFF limits, EOF and event characters) must stay as GetCommState
// gave them. A null DCB fails both calls.
BOOL GetCommState(HANDLE hFile, LPDCB lpDCB);
BOOL SetCommState(HANDLE hFile, LPDCB lpDCB);

// Synchronous transfers, waiting as long as the port's time-outs (VMIN and
// VTIME) let them. A read returns what has arrived, up to the count asked;
// an empty read is a time-out where VMIN is 0 and a failure (the line hung
// up) where it is not. A write returns once every byte is taken, however
// many pieces the terminal takes them in and whatever signals interrupt it.
// A zero-byte transfer succeeds at once with count 0; an OVERLAPPED record
// or a null count is refused.
BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
               LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped);
BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
              LPDWORD lpNumberOfBytesRead, LPOVERLAPPED lpOverlapped);

BOOL CloseHandle(HANDLE hObject);
}

// The gateway program's entry: process mode from the options and the program
// file name, start of every side in a fixed order, the main loop that sleeps
// until StopFlag is set, and the stop order that lets every thread end before
// any lock or list it uses is released. Runs on the main thread, which has
// the console signals blocked before any thread exists (main) and takes them
// itself; ConsoleCtrlHandler runs there (in signal context only on a thread
// that did not block them).
#pragma once
#include <cstdint>
#include <string>

#include "gateway/core/setting_notes.h"

// The whole program; returns the exit code (0 after an orderly stop, -1 when
// the statistics area cannot be created).
int GatewayMain(int argc, char** argv);

// Console control events 0 (Ctrl-C), 1 (Break), 2 (close) and 6 (shutdown)
// set StopFlag; every event counts as handled (returns 1).
int ConsoleCtrlHandler(uint32_t event);

// Sets StopFlag and waits up to 300,000 ms, looking every 100 ms, for
// ActiveThreadCount to reach 0; true when it did.
bool StopAndWaitForThreads();

// Sleeps 5,000 ms.
void ShutdownDelay();

// The upstream proxy of a WDP-only instance: the proxy instance on this
// machine at IPAddress ("127.0.0.1" when empty or not local) and HttpProxyPort
// of TOLVA.INI, or "" when that port is empty. A port that is not wholly a
// number from 1 to 65535 is noted in notes (when not null).
std::string WdpOnlyUpstreamProxy(SettingNotes* notes = nullptr);

// Client session table start and stop calls of the program entry.
#pragma once

// Empties the session table and the allowed-address list, then waits
// 2,000 ms so that the session settings are read before the later start
// steps; 1.
int InitWSPSessions();

// Frees the allowed-address list (after every thread has ended). Sessions
// still in the table end with the process; 1.
int StopWSPSessions();

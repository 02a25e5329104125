// Client session table threads and settings: start and stop calls of the program entry.
// Not built yet: these start nothing and stop nothing.
#pragma once

int InitWSPSessions();
int StopWSPSessions();

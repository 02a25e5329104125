// WSP header decoder: start and stop calls of the program entry.
// Not built yet: these start nothing and stop nothing.
#pragma once

int InitWSPDateLock();
int DeleteWSPDateLock();

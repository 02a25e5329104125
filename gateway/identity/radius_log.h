// The daily RADIUS log RADIUS-YYYYMMDD.LOG (one line per RADIUS event) and
// the reload of the subscriber directory from it at start. Not built yet:
// the log writes nothing and the reload reads nothing.
#pragma once
#include <cstdint>

// Appends one line for a RADIUS event; every text may be null or empty; a
// null event closes the file. Placeholder: writes nothing.
void WriteRadiusLog(const char* event, const char* nas_address, uint32_t nas_port, const char* phone_number,
                    const char* user_name, const char* source_address, const char* assigned_address,
                    const char* sgsn_mcc_mnc, const char* sgsn_address, const char* rat_type, const char* imsi,
                    const char* hhe_text);

// Rebuilds the subscriber directory from today's (and before 08:00
// yesterday's) RADIUS log, unless SkipRadiusReload is on. Called once by
// InitRadius before the RADIUS threads start. Placeholder: reads nothing.
void RadiusReloadSessions();

// The version text written in the debug log's start and end lines and the
// exception report, sent in the Via header of WAP requests, mixed into the
// Digest nonces and shown as the control panel's caption.
#pragma once

inline constexpr const char* VersionBanner = "Vek.WAP Proxy v2016.01.19";

// The text of URLREWRITE.TXT (program directory), kept loaded by the settings
// thread and replaced or dropped only under UrlRewriteLock, which readers
// (RewriteURL) hold while they read it. The lock is held only around the text.
#pragma once
#include <string>

#include "platform/crit_sec.h"

extern plat::CritSec UrlRewriteLock;

// The loaded rules, or null when none are loaded. Valid only while the caller
// holds UrlRewriteLock.
const std::string* UrlRewriteRulesLocked();

// One pass of the settings thread: loads URLREWRITE.TXT when its stamp differs
// from the last successful load, drops the rules when the file is gone.
void RefreshUrlRewriteRules();

// Test seam: drops the rules and forgets the remembered file stamp.
void ResetUrlRewriteRulesForTest();

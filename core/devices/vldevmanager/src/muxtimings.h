// The times the multiplexor and its parts wait; one set per process, read when used, so
// that tests can shorten them.
#pragma once
#include "vlplatform/types.h"

struct CVLMultiplexorTimings {
  ULONG activeClientCacheMs = 250;  // life of a cached active-client choice
  ULONG desktopAnswerMs = 2000;     // wait for an input-desktop answer
  ULONG livenessMs = 900000;        // period of the liveness ping
  ULONG pnpStopMs = 5000;           // FinalRelease's wait for the PnP thread
  int quitTries = 100;              // posts of WM_QUIT to the PnP thread ...
  ULONG quitRetryMs = 10;           // ... this far apart
  ULONG wakeWindowMs = 20000;       // a resume this soon after a transition wakes again
  int userTokenTries = 41;          // calls for a session's user ...
  ULONG userTokenRetryMs = 250;     // ... this far apart
};

#pragma once

// Entry points with C linkage for the leadership component, which is built as a separate
// unit (see kube/tools/plog). None of them throws. The replay-ring entry points are in
// plog/ReplayRing.h, SetCustomLogger is in plog/PLOG_CustomLogger.h (log_bridges target).

extern "C" {

// Logger 0's maximum severity; 0 when logger 0 does not exist.
int plog_getseverity(void);

// Logs length bytes (up to the first zero byte among them) as one line into logger 0,
// when logger 0 lets the severity pass. DEBUG (10) is always dropped. bytes may be null
// only with length 0.
void plog_any(int severity, const char *bytes, int length);
// As plog_any, without the maximum-severity check.
void plog_any_forced(int severity, const char *bytes, int length);
// As plog_any and plog_any_forced, into logger 1 (the replay ring). Real-time safe.
void plog_rt_any(int severity, const char *bytes, int length);
void plog_rt_any_forced(int severity, const char *bytes, int length);

// Sets the maximum of logger 0 and of logger 1, each only if it exists.
void plog_setseverity(int severity);

// Logger 0 with that maximum (when it is created here) and, as its only appender, a
// colour console appender on standard error with the millisecond or microsecond format.
void InitConsoleLogger(int maxSeverity);
void InitConsoleLoggerMicro(int maxSeverity);
}

#pragma once

/* Cluster leadership: a Kubernetes Lease election and a TCP port redirect to the leader,
 * behind flat C functions. The component owns all its objects; callers hold 64-bit handles.
 * Texts go in as zero-terminated strings that are copied before the call returns (a null
 * text counts as empty); identities come back as malloc'ed strings that the caller frees.
 * Nothing is thrown across these functions, and every function may be called from any
 * thread.
 *
 * Threads: one election thread per started configuration (acquire and renew loop, the
 * leading-until and stop callbacks, release), one thread for each start callback, one for
 * each new-leader callback, one timer thread per election; per redirect set one thread per
 * port and one per forwarded connection. Callbacks arrive on these threads. An election keeps
 * what it uses alive until its thread ends, also after Leader_Stop.
 *
 * A term of leadership ends as soon as a renewal finds the Lease held by someone else (or by
 * another elector with this identity, which is also logged), when renewing fails for the
 * renew deadline, on Leader_Break, and at the latest before the Lease could expire for the
 * others: the leading-until time. The stop callback comes first, the release of the Lease
 * after it. An election whose term ended for any reason but Leader_Break goes on and may lead
 * again (start callback again); the stop callback follows every start callback once, and
 * comes once at the end of an election that never led. */

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Start and stop callbacks: the user data given to Leader_SetConfigStartCallback. */
typedef void (*callback_t)(unsigned int userdata);
/* New-leader callback: the holder's identity (never this process's own; empty after the
 * holder released the Lease), valid only during the call, and the user data. */
typedef void (*callbackstr_t)(char *leader, unsigned int userdata);
/* Leading-until callback: the CLOCK_MONOTONIC time in nanoseconds until which this process
 * may act as leader, and the user data. Called on the election thread when a term begins
 * (before the start callback) and after each renewal; with 0 when the term ends (before the
 * stop callback). A leader that was frozen or starved past that time must not act any more:
 * another process may lead by then, and the stop callback may come only later. */
typedef void (*callbacktime_t)(int64_t monotonicNs, unsigned int userdata);

/* A new configuration: Lease "kubeleader" in "default", lease 3s, renew deadline 2s, retry
 * 1s, log level 9 (VERB5). Handles count up from 0 and are never reused. */
uint64_t Leader_NewConfig(void);
void Leader_SetConfigLeaseName(uint64_t handle, const char *name);
void Leader_SetConfigNamespace(uint64_t handle, const char *ns);
/* Durations as "3s", "100ms", "1m30s"; a text that does not parse gives 0, which
 * Leader_Start then refuses. */
void Leader_SetLeaseDuration(uint64_t handle, const char *duration);
void Leader_SetRenewDeadline(uint64_t handle, const char *duration);
void Leader_SetRetryPeriod(uint64_t handle, const char *duration);
/* True when the text is a duration the three setters above take. */
bool Leader_IsDuration(const char *text);
void Leader_SetConfigStartCallback(uint64_t handle, callback_t fn, unsigned int userdata);
void Leader_SetConfigStopCallback(uint64_t handle, callback_t fn);
void Leader_SetConfigChangeCallback(uint64_t handle, callbackstr_t fn);
void Leader_SetConfigLeadingUntilCallback(uint64_t handle, callbacktime_t fn);
/* Severity of the component's informational lines (4 INFO ... 9 VERB5). */
void Leader_SetConfigLogLevel(uint64_t handle, int severity);

/* Starts the election thread. 0 started, 1 no in-cluster configuration, 3 election settings
 * refused (each with an ERROR line), -1 no such handle or no thread could be started. Start
 * a configuration again only after its earlier election has ended. */
int Leader_Start(uint64_t handle, const char *identity);
/* Cancels the running election: it releases the Lease when it holds it, then calls the stop
 * callback. Returns at once. */
void Leader_Break(uint64_t handle);
/* Leader_Break, then forgets the handle; does not wait for the election thread. */
void Leader_Stop(uint64_t handle);

/* True when KUBERNETES_SERVICE_HOST is set and not empty. */
bool Leader_CheckInNode(void);
/* The first address of the interface, without prefix length; null when there is none. */
char *Leader_GetIDFromIP(const char *interfaceName);
/* The machine's host name; null when it cannot be read. */
char *Leader_GetIDFromHostname(void);

/* Listens on each port (all IPv4 and IPv6 addresses) and forwards every connection to the
 * same port on the leader. An empty leader address forwards nothing: the set starts no
 * listener and logs an ERROR line. count 0 (ports may then be null) gives an empty set. */
uint64_t DoRedirect(const char *leader, int count, const int *ports);
/* Stops the set and waits until its threads have ended and its sockets are closed. */
void StopRedirect(uint64_t handle);

#ifdef __cplusplus
}
#endif

/*
 * C interface of the processing library libtarnix.lumatrek.zt.so.
 *
 * The library processes stereo float audio at a fixed rate in chunks, keeps its settings
 * in a storage directory, serves a newline-delimited JSON control port from an update
 * thread that the host starts, and runs a web console (HTTP and HTTPS) for one process
 * or for a remote process reached through its control port.
 *
 * Threads: lumatrek_ProcessAudio* and the conversion functions may be called on a
 * real-time thread: they take no lock, make no system call and allocate nothing.
 * Everything else belongs on ordinary threads. The logger callback is called on any
 * library thread.
 */
#ifndef LUMATREK_H
#define LUMATREK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Severity on the system's scale: 0 NONE, 1 FATAL ... 4 INFO ... 10 DEBUG. */
typedef int Severity;

/* Called with a severity and a zero-terminated text, from any library thread. */
typedef void (*LoggerCallback)(int severity, const char *text);

typedef struct lumatrek_Process *ProcessHandle;       /* NULL = none */
typedef struct lumatrek_Parameters *ParametersHandle; /* NULL = none */
typedef int64_t WebserverHandle;                      /* -1 = none */

/* Sample formats; 0 = none. 24-bit formats are packed 3-byte samples. */
typedef enum SampleFormat {
  SAMPLE_FORMAT_NONE = 0,
  SAMPLE_FORMAT_S16_LE = 1,
  SAMPLE_FORMAT_S16_BE = 2,
  SAMPLE_FORMAT_S24_LE = 3,
  SAMPLE_FORMAT_S24_BE = 4,
  SAMPLE_FORMAT_S32_LE = 5,
  SAMPLE_FORMAT_S32_BE = 6,
  SAMPLE_FORMAT_F32_LE = 7,
  SAMPLE_FORMAT_F32_BE = 8
} SampleFormat;

typedef struct AuxiliaryAudioOutputInfo {
  const char *name;
  const char *description; /* never NULL */
  unsigned sampleRate;
  unsigned channels;
  float *buffer; /* chunk x channels x (sampleRate / 48000) floats, interleaved */
} AuxiliaryAudioOutputInfo;

/* Version, logging */
const char *lumatrek_GetVersion(void);
void lumatrek_SetLogSeverity(Severity severity);
void lumatrek_SetLoggerCallback(LoggerCallback callback);

/* Fixed format */
unsigned lumatrek_GetSampleRate(void);
unsigned lumatrek_GetChunkSizeInFrames(void);
unsigned lumatrek_GetChannelCount(void);
unsigned lumatrek_GetAudioInputCount(void);
unsigned lumatrek_GetAudioOutputCount(void);
/* Ascending list of usable chunk sizes, ending in 0; never NULL. */
const unsigned *lumatrek_GetPossibleChunkSizeInFrames(void);

/* Parameter sets. Keys a process reads: "FILE_MODE" (seconds; a file run, which keeps the
 * stored settings untouched), "STATE_FILENAME" and "STATE_ONAIR" (plain file names in the
 * storage directory), "STORAGE_RO" and "STATE_RO" ("1" or "0"), and setting names such as
 * "in.gain" (initial values, under the stored state). Others are warned about and ignored. */
ParametersHandle lumatrek_NewParameters(void); /* NULL = no memory */
void lumatrek_SetParameter(ParametersHandle set, const char *key, const char *value);
void lumatrek_FreeParameters(ParametersHandle set);

/* Processes: frames must be one of the possible chunk sizes, else NULL. */
ProcessHandle lumatrek_InitProcess3(const char *storePath, ParametersHandle set, unsigned frames);
unsigned lumatrek_GetProcessChunkFrames(ProcessHandle process);
void lumatrek_ExitProcess(ProcessHandle process);

/* Metadata: NULL, or name/description pairs in a flat array ending in NULL. */
void lumatrek_SetMetadata(ProcessHandle process, const char *key, const char *value);
const char **lumatrek_GetMetadataInfos(ProcessHandle process);
void lumatrek_FreeMetadataInfos(ProcessHandle process, const char **infos);

/* Update thread and JSON control port (port 0 = no port). Start serves on the caller's
 * thread until Stop; WaitReady returns 0 once serving, -1 when the service failed (e.g. the
 * port is held by another program) or has ended, -2 on time-out (timeout in milliseconds).
 * Processes of one program may share a port: the newest one answers on it. */
void lumatrek_StartUpdateThread(ProcessHandle process, uint16_t jsonPort);
void lumatrek_StopUpdateThread(ProcessHandle process);
int lumatrek_WaitUpdateThreadReady(ProcessHandle process, int timeoutMs);

/* Web server (port 0 = that listener off). Status: bit 0 HTTP up, bit 1 HTTPS up.
 * Stop returns 0, or non-zero when the listeners did not stop within timeoutMs. */
WebserverHandle lumatrek_Webserver(int httpPort, int httpsPort, ProcessHandle process);
WebserverHandle lumatrek_Webserver_tcp2(int httpPort, int httpsPort, const char *address,
                                        uint16_t jsonPort, ParametersHandle set);
int lumatrek_Webserver_Status(WebserverHandle handle);
int lumatrek_Webserver_Stop(WebserverHandle handle, int timeoutMs);
void lumatrek_Webserver_SetAppHealth(ProcessHandle process, int code, const char *contentType,
                                     const char *text);

/* Audio: one chunk of interleaved stereo floats. */
float *lumatrek_GetBufferIn(ProcessHandle process);
float *lumatrek_GetBufferOut(ProcessHandle process);
void lumatrek_ProcessAudio(ProcessHandle process, const float *in, float *out);
void lumatrek_ProcessAudio_Planar(ProcessHandle process, const float *const in[2],
                                  float *const out[2]);

/* Sample conversion: count is the number of samples (frames x 2). Integers scale by
 * 2^(bits-1); towards integers values round to nearest and saturate, NaN gives 0. */
void lumatrek_AudioConvertFrom(const void *src, float *dst, unsigned count, int format);
void lumatrek_AudioConvertTo(const float *src, void *dst, unsigned count, int format);
/* count is the number of frames; src and dst may be the same buffer. StereoToMono averages
 * the two channels. */
void lumatrek_MonoToStereo(const float *src, float *dst, unsigned count);
void lumatrek_StereoToMono(const float *src, float *dst, unsigned count);
const char *lumatrek_GetFormatName(int format);   /* "NONE" for an unknown code */
int lumatrek_GetFormatFromName(const char *name); /* 0 = none */

/* Auxiliary outputs: NULL, or pointers ending in NULL. Activate names the buffer each
 * processing call fills (normally the one the list gives); NULL stops that output. */
AuxiliaryAudioOutputInfo **lumatrek_GetAuxiliaryAudioOutputInfos(ProcessHandle process);
void lumatrek_FreeAuxiliaryAudioInfos(AuxiliaryAudioOutputInfo **list);
void lumatrek_ActivateAuxiliaryAudioID(ProcessHandle process, const char *name, float *buffer);

#ifdef __cplusplus
}
#endif

#endif

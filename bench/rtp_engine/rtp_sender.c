/* Sender of the RTP benchmark: several L24 stereo 48 kHz streams on loopback, one packet of
 * each stream every millisecond, paced on the monotonic clock. Each stream goes to one or
 * more ports at once (the programs compared get the same packets). Each stream's k-th port of
 * a packet gets it (k / ports) of a millisecond after the first, so that the programs compared
 * are not all woken at once; which port goes first turns with each packet, so that none is
 * always the first woken.
 *
 * usage: rtp_sender [-l LOG] [-b BURST] START_NS PHASES STREAM...
 *   -l LOG    write one record per datagram sent to LOG (see below)
 *   -b BURST  send BURST packets of each stream at once every BURST ms (the same rate)
 *   START_NS  CLOCK_MONOTONIC time of the first packet, in nanoseconds (0 = now)
 *   PHASES    packets:frames:pause_ms[:flags][,...]; a phase sends that many packets of that
 *             many frames per stream, then stays silent for the pause. Flags: 'd' sends every
 *             50th packet of the phase twice (a network duplicate: same SSRC and sequence
 *             number); 'r' restarts the senders at the phase's start (a new SSRC, sequence
 *             number and timestamp, and a frame index 2^20 further on, so that the audio of
 *             the streams before and after cannot be taken for one another)
 *   STREAM    port[,port...] on 127.0.0.1
 * Every frame carries its stream's frame index: both channels hold
 * ((index * 97) mod 4000000) - 2000000 as a 24-bit big-endian sample.
 * At the end it prints the longest time, in microseconds, by which a packet left late.
 *
 * LOG records, native byte order: int64 CLOCK_MONOTONIC time just before the send (ns),
 * uint32 frame index of the packet's first frame, uint16 port, uint16 frames. */
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#define MAX_STREAMS 256
#define MAX_PORTS 8
#define MAX_PHASES 16
#define MAX_FRAMES 240
#define DUPLICATE_EVERY 50
#define RESTART_FRAME_JUMP (1u << 20)

struct Stream {
  int ports[MAX_PORTS];
  int portCount;
  uint32_t ssrc;
  uint16_t sequence;
  uint32_t timestamp;
  uint64_t frame;
  unsigned char packet[12 + MAX_FRAMES * 6];
};

struct Phase {
  long packets;
  int frames;
  long pauseMs;
  int duplicates;
  int restart;
};

struct LogRecord {
  int64_t time;
  uint32_t frame;
  uint16_t port;
  uint16_t frames;
};

static int64_t Now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

static void SleepUntil(int64_t ns) {
  struct timespec t = {(time_t)(ns / 1000000000), (long)(ns % 1000000000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, NULL) == EINTR) {
  }
}

static uint32_t Random32(void) {
  static uint64_t state = 0;
  if (state == 0) {
    state = (uint64_t)Now() | 1;
  }
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return (uint32_t)(state >> 16);
}

static void Restart(struct Stream *s) {
  s->ssrc = Random32() | 1;
  s->sequence = (uint16_t)Random32();
  s->timestamp = Random32();
  s->frame += RESTART_FRAME_JUMP;
}

/* The stream's next packet: RTP header, then a slow ramp, the same on both channels, 24-bit
 * big-endian, that tells each frame's index. */
static void Fill(struct Stream *s, int frames, long ahead) {
  unsigned char *packet = s->packet;
  const uint16_t sequence = (uint16_t)(s->sequence + ahead);
  const uint32_t timestamp = s->timestamp + (uint32_t)(ahead * frames);
  const uint64_t frame = s->frame + (uint64_t)(ahead * frames);
  packet[0] = 0x80;
  packet[1] = 96;
  packet[2] = (unsigned char)(sequence >> 8);
  packet[3] = (unsigned char)sequence;
  packet[4] = (unsigned char)(timestamp >> 24);
  packet[5] = (unsigned char)(timestamp >> 16);
  packet[6] = (unsigned char)(timestamp >> 8);
  packet[7] = (unsigned char)timestamp;
  packet[8] = (unsigned char)(s->ssrc >> 24);
  packet[9] = (unsigned char)(s->ssrc >> 16);
  packet[10] = (unsigned char)(s->ssrc >> 8);
  packet[11] = (unsigned char)s->ssrc;
  for (int f = 0; f < frames; ++f) {
    const int32_t value = (int32_t)(((frame + (uint64_t)f) * 97) % 4000000) - 2000000;
    for (int c = 0; c < 2; ++c) {
      unsigned char *sample = packet + 12 + (size_t)f * 6 + (size_t)c * 3;
      sample[0] = (unsigned char)(value >> 16);
      sample[1] = (unsigned char)(value >> 8);
      sample[2] = (unsigned char)value;
    }
  }
}

int main(int argc, char **argv) {
  const char *logPath = NULL;
  int burst = 1;
  int arg = 1;
  while (arg + 1 < argc && argv[arg][0] == '-') {
    if (strcmp(argv[arg], "-l") == 0) {
      logPath = argv[arg + 1];
    } else if (strcmp(argv[arg], "-b") == 0 && atoi(argv[arg + 1]) >= 1) {
      burst = atoi(argv[arg + 1]);
    } else {
      break;
    }
    arg += 2;
  }
  if (argc - arg < 3) {
    fprintf(stderr, "usage: %s [-l LOG] [-b BURST] START_NS PHASES STREAM...\n", argv[0]);
    return 1;
  }
  int64_t start = strtoll(argv[arg], NULL, 10);
  if (start == 0) {
    start = Now();
  }
  struct Phase phases[MAX_PHASES];
  int phaseCount = 0;
  long totalPackets = 0;
  for (char *p = strtok(argv[arg + 1], ","); p != NULL && phaseCount < MAX_PHASES;
       p = strtok(NULL, ",")) {
    struct Phase *ph = &phases[phaseCount++];
    char flags[8] = "";
    const int fields = sscanf(p, "%ld:%d:%ld:%7s", &ph->packets, &ph->frames, &ph->pauseMs, flags);
    if (fields < 3 || ph->frames < 1 || ph->frames > MAX_FRAMES || ph->packets < 0) {
      fprintf(stderr, "bad phase %s\n", p);
      return 1;
    }
    ph->duplicates = strchr(flags, 'd') != NULL;
    ph->restart = strchr(flags, 'r') != NULL;
    totalPackets += ph->packets + (ph->duplicates ? ph->packets / DUPLICATE_EVERY : 0);
  }
  struct Stream streams[MAX_STREAMS];
  int streamCount = 0;
  long portTotal = 0;
  for (int i = arg + 2; i < argc && streamCount < MAX_STREAMS; ++i) {
    struct Stream *s = &streams[streamCount];
    memset(s, 0, sizeof *s);
    for (char *p = strtok(argv[i], ","); p != NULL && s->portCount < MAX_PORTS;
         p = strtok(NULL, ",")) {
      s->ports[s->portCount++] = atoi(p);
    }
    portTotal += s->portCount;
    s->ssrc = 0x10000000u + (uint32_t)streamCount * 7919u;
    s->sequence = (uint16_t)(1000 + streamCount);
    s->timestamp = 0x00100000u * (uint32_t)(streamCount + 1);
    ++streamCount;
  }
  struct LogRecord *log = NULL;
  size_t logged = 0;
  const size_t logCapacity = (size_t)totalPackets * (size_t)portTotal;
  if (logPath != NULL && (log = malloc(sizeof *log * (logCapacity + 1))) == NULL) {
    perror("rtp_sender");
    return 1;
  }
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  int sendBuffer = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
  struct sockaddr_in to;
  memset(&to, 0, sizeof to);
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  int maxPorts = 1;
  for (int i = 0; i < streamCount; ++i) {
    maxPorts = streams[i].portCount > maxPorts ? streams[i].portCount : maxPorts;
  }
  int64_t due = start;
  int64_t latest = 0;
  unsigned long turn = 0;
  for (int ph = 0; ph < phaseCount; ++ph) {
    const int frames = phases[ph].frames;
    const size_t length = 12 + (size_t)frames * 6;
    if (phases[ph].restart) {
      for (int i = 0; i < streamCount; ++i) {
        Restart(&streams[i]);
      }
    }
    for (long n0 = 0; n0 < phases[ph].packets; n0 += burst) {
      const long end = n0 + burst < phases[ph].packets ? n0 + burst : phases[ph].packets;
      for (int k = 0; k < maxPorts; ++k) {
        /* The burst goes out when its last packet is due. */
        const int64_t slot = due + (end - n0 - 1) * 1000000 + (int64_t)k * 1000000 / maxPorts;
        SleepUntil(slot);
        const int64_t late = Now() - slot;
        latest = late > latest ? late : latest;
        for (long n = n0; n < end; ++n) {
          const int copies =
              phases[ph].duplicates && n % DUPLICATE_EVERY == DUPLICATE_EVERY - 1 ? 2 : 1;
          for (int i = 0; i < streamCount; ++i) {
            struct Stream *s = &streams[i];
            if (k >= s->portCount) {
              continue;
            }
            Fill(s, frames, n - n0);
            const int port = s->ports[(turn + (unsigned long)k) % (unsigned long)s->portCount];
            to.sin_port = htons((unsigned short)port);
            for (int copy = 0; copy < copies; ++copy) {
              if (log != NULL && logged < logCapacity) {
                log[logged++] = (struct LogRecord){
                    Now(), (uint32_t)(s->frame + (uint64_t)(n - n0) * (uint64_t)frames),
                    (uint16_t)port, (uint16_t)frames};
              }
              sendto(fd, s->packet, length, 0, (struct sockaddr *)&to, sizeof to);
            }
          }
        }
      }
      for (int i = 0; i < streamCount; ++i) {
        struct Stream *s = &streams[i];
        s->sequence = (uint16_t)(s->sequence + (end - n0));
        s->timestamp += (uint32_t)((end - n0) * frames);
        s->frame += (uint64_t)((end - n0) * frames);
      }
      ++turn;
      due += (end - n0) * 1000000;
    }
    due += phases[ph].pauseMs * 1000000;
  }
  SleepUntil(due);
  if (log != NULL) {
    FILE *out = fopen(logPath, "wb");
    if (out == NULL || fwrite(log, sizeof *log, logged, out) != logged || fclose(out) != 0) {
      perror("rtp_sender log");
      return 1;
    }
  }
  printf("%lld\n", (long long)(latest / 1000));
  return 0;
}

/* Sender of the RTP benchmark: several L24 stereo 48 kHz streams on loopback, one packet of
 * each stream every millisecond, paced on the monotonic clock. Each stream goes to one or
 * more ports at once (the programs compared get the same packets).
 *
 * usage: rtp_sender START_NS PHASES STREAM...
 *   START_NS  CLOCK_MONOTONIC time of the first packet, in nanoseconds (0 = now)
 *   PHASES    packets:frames:pause_ms[,packets:frames:pause_ms...]; a phase sends that many
 *             packets of that many frames per stream, then stays silent for the pause
 *   STREAM    port[,port...] on 127.0.0.1
 * Each stream has its own SSRC; its sequence numbers and timestamps run on across phases.
 * At the end it prints the longest time, in microseconds, by which a packet left late. */
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>

#define MAX_STREAMS 64
#define MAX_PORTS 8
#define MAX_PHASES 16
#define MAX_FRAMES 240

struct Stream {
  int ports[MAX_PORTS];
  int portCount;
  uint32_t ssrc;
  uint16_t sequence;
  uint32_t timestamp;
  uint64_t frame;
};

struct Phase {
  long packets;
  int frames;
  long pauseMs;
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

int main(int argc, char **argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: %s START_NS PHASES STREAM...\n", argv[0]);
    return 1;
  }
  int64_t start = strtoll(argv[1], NULL, 10);
  if (start == 0) {
    start = Now();
  }
  struct Phase phases[MAX_PHASES];
  int phaseCount = 0;
  for (char *p = strtok(argv[2], ","); p != NULL && phaseCount < MAX_PHASES;
       p = strtok(NULL, ",")) {
    struct Phase *ph = &phases[phaseCount++];
    if (sscanf(p, "%ld:%d:%ld", &ph->packets, &ph->frames, &ph->pauseMs) != 3 || ph->frames < 1 ||
        ph->frames > MAX_FRAMES) {
      fprintf(stderr, "bad phase %s\n", p);
      return 1;
    }
  }
  struct Stream streams[MAX_STREAMS];
  int streamCount = 0;
  for (int i = 3; i < argc && streamCount < MAX_STREAMS; ++i) {
    struct Stream *s = &streams[streamCount];
    memset(s, 0, sizeof *s);
    for (char *p = strtok(argv[i], ","); p != NULL && s->portCount < MAX_PORTS;
         p = strtok(NULL, ",")) {
      s->ports[s->portCount++] = atoi(p);
    }
    s->ssrc = 0x10000000u + (uint32_t)streamCount * 7919u;
    s->sequence = (uint16_t)(1000 + streamCount);
    s->timestamp = 0x00100000u * (uint32_t)(streamCount + 1);
    ++streamCount;
  }
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  int sendBuffer = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
  struct sockaddr_in to;
  memset(&to, 0, sizeof to);
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  unsigned char packet[12 + MAX_FRAMES * 6];
  int64_t due = start;
  int64_t latest = 0;
  for (int ph = 0; ph < phaseCount; ++ph) {
    const int frames = phases[ph].frames;
    const size_t length = 12 + (size_t)frames * 6;
    for (long n = 0; n < phases[ph].packets; ++n) {
      SleepUntil(due);
      const int64_t late = Now() - due;
      latest = late > latest ? late : latest;
      for (int i = 0; i < streamCount; ++i) {
        struct Stream *s = &streams[i];
        packet[0] = 0x80;
        packet[1] = 96;
        packet[2] = (unsigned char)(s->sequence >> 8);
        packet[3] = (unsigned char)s->sequence;
        packet[4] = (unsigned char)(s->timestamp >> 24);
        packet[5] = (unsigned char)(s->timestamp >> 16);
        packet[6] = (unsigned char)(s->timestamp >> 8);
        packet[7] = (unsigned char)s->timestamp;
        packet[8] = (unsigned char)(s->ssrc >> 24);
        packet[9] = (unsigned char)(s->ssrc >> 16);
        packet[10] = (unsigned char)(s->ssrc >> 8);
        packet[11] = (unsigned char)s->ssrc;
        /* A slow ramp, the same on both channels: 24-bit big-endian. */
        for (int f = 0; f < frames; ++f) {
          const int32_t value = (int32_t)(((s->frame + (uint64_t)f) * 97) % 4000000) - 2000000;
          for (int c = 0; c < 2; ++c) {
            unsigned char *sample = packet + 12 + (size_t)f * 6 + (size_t)c * 3;
            sample[0] = (unsigned char)(value >> 16);
            sample[1] = (unsigned char)(value >> 8);
            sample[2] = (unsigned char)value;
          }
        }
        for (int p = 0; p < s->portCount; ++p) {
          to.sin_port = htons((unsigned short)s->ports[p]);
          sendto(fd, packet, length, 0, (struct sockaddr *)&to, sizeof to);
        }
        ++s->sequence;
        s->timestamp += (uint32_t)frames;
        s->frame += (uint64_t)frames;
      }
      due += 1000000;
    }
    due += phases[ph].pauseMs * 1000000;
  }
  SleepUntil(due);
  printf("%lld\n", (long long)(latest / 1000));
  return 0;
}

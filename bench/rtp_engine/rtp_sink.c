/* Sink of the RTP benchmark: receives and discards datagrams on the loopback ports given, so
 * that what the measured programs send has a reader, and notes when each arrived and what it
 * held. On SIGINT or SIGTERM it writes what it noted to standard output and ends: for each
 * port in the order given, the port and the number of datagrams (uint32 each), then one record
 * per datagram: its CLOCK_MONOTONIC arrival time in nanoseconds (int64), the first and the
 * last 24-bit big-endian sample of its RTP payload (signed, int32 each) and its payload length
 * (int32), in native byte order. An RTCP datagram (payload type 72 to 76) is noted with a
 * negative length.
 *
 * usage: rtp_sink READY_FILE PORT... (the ready file is created once every port is bound) */
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#define MAX_PORTS 1024
#define MAX_ARRIVALS (1 << 16)

static volatile sig_atomic_t stop = 0;

static void OnSignal(int signal) {
  (void)signal;
  stop = 1;
}

static int64_t Now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

struct Arrival {
  int64_t time;
  int32_t first;
  int32_t last;
  int32_t length;
  int32_t unused;
};

static int32_t Sample24(const unsigned char *p) {
  return (int32_t)((uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8) >> 8;
}

int main(int argc, char **argv) {
  if (argc < 3 || argc - 2 > MAX_PORTS) {
    fprintf(stderr, "usage: %s READY_FILE PORT...\n", argv[0]);
    return 1;
  }
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = OnSignal; /* no SA_RESTART: poll returns with EINTR */
  sigaction(SIGINT, &action, NULL);
  sigaction(SIGTERM, &action, NULL);

  static struct pollfd fds[MAX_PORTS];
  static struct Arrival *arrivals[MAX_PORTS];
  static uint32_t counts[MAX_PORTS];
  const int count = argc - 2;
  for (int i = 0; i < count; ++i) {
    fds[i].fd = socket(AF_INET, SOCK_DGRAM, 0);
    fds[i].events = POLLIN;
    const int buffer = 4 << 20;
    setsockopt(fds[i].fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    struct sockaddr_in local;
    memset(&local, 0, sizeof local);
    local.sin_family = AF_INET;
    local.sin_port = htons((unsigned short)atoi(argv[i + 2]));
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    arrivals[i] = malloc(sizeof(struct Arrival) * MAX_ARRIVALS);
    if (fds[i].fd < 0 || arrivals[i] == NULL ||
        bind(fds[i].fd, (struct sockaddr *)&local, sizeof local) != 0) {
      perror("rtp_sink");
      return 1;
    }
  }
  FILE *ready = fopen(argv[1], "w");
  if (ready != NULL) {
    fclose(ready);
  }
  unsigned char buffer[65536];
  while (!stop) {
    if (poll(fds, (nfds_t)count, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      perror("poll");
      return 1;
    }
    for (int i = 0; i < count; ++i) {
      if ((fds[i].revents & POLLIN) == 0) {
        continue;
      }
      ssize_t n;
      while ((n = recv(fds[i].fd, buffer, sizeof buffer, MSG_DONTWAIT)) >= 0) {
        if (counts[i] >= MAX_ARRIVALS) {
          continue;
        }
        struct Arrival *a = &arrivals[i][counts[i]++];
        a->time = Now();
        a->first = a->last = a->unused = 0;
        a->length = n > 12 ? (int32_t)(n - 12) : 0;
        if (n >= 2 && (buffer[1] & 0x7f) >= 72 && (buffer[1] & 0x7f) <= 76) {
          a->length = -(int32_t)n;
        } else if (n >= 18) {
          a->first = Sample24(buffer + 12);
          a->last = Sample24(buffer + 12 + (n - 12) / 6 * 6 - 6);
        }
      }
    }
  }
  for (int i = 0; i < count; ++i) {
    const uint32_t header[2] = {(uint32_t)atoi(argv[i + 2]), counts[i]};
    fwrite(header, sizeof header, 1, stdout);
    fwrite(arrivals[i], sizeof(struct Arrival), counts[i], stdout);
  }
  return fflush(stdout) == 0 ? 0 : 1;
}

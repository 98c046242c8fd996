/* Sink of the RTP benchmark: receives and discards datagrams on the loopback ports given, so
 * that what the measured programs send has a reader, and notes when each arrived and what it
 * held. On SIGINT or SIGTERM it writes, for each port in the order given, one line: the port,
 * then for each datagram its CLOCK_MONOTONIC arrival time in nanoseconds, the first 24-bit
 * big-endian sample of its RTP payload (signed) and its payload length, as time,sample,length,
 * and ends.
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

#define MAX_PORTS 256
#define MAX_ARRIVALS (1 << 17)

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
  static struct Arrival {
    int64_t time;
    int32_t sample;
    int32_t length;
  } * arrivals[MAX_PORTS];
  static size_t counts[MAX_PORTS];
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
        if (counts[i] < MAX_ARRIVALS) {
          struct Arrival *a = &arrivals[i][counts[i]++];
          a->time = Now();
          a->sample = 0;
          a->length = n > 12 ? (int32_t)(n - 12) : 0;
          if (n >= 15) {
            a->sample = (int32_t)((uint32_t)buffer[12] << 24 | (uint32_t)buffer[13] << 16 |
                                  (uint32_t)buffer[14] << 8) >>
                        8;
          }
        }
      }
    }
  }
  for (int i = 0; i < count; ++i) {
    printf("%s", argv[i + 2]);
    for (size_t k = 0; k < counts[i]; ++k) {
      printf(" %lld,%d,%d", (long long)arrivals[i][k].time, arrivals[i][k].sample,
             arrivals[i][k].length);
    }
    printf("\n");
  }
  return 0;
}

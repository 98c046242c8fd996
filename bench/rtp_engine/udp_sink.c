/* Receives and discards datagrams on the loopback ports given, so that what the measured
 * programs send has a reader (no ICMP port-unreachable traffic). On SIGINT or SIGTERM it
 * prints how many datagrams each port got and ends. */
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static volatile sig_atomic_t stop = 0;

static void OnSignal(int signal) {
  (void)signal;
  stop = 1;
}

int main(int argc, char **argv) {
  if (argc < 2 || argc > 9) {
    fprintf(stderr, "usage: %s port...\n", argv[0]);
    return 1;
  }
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = OnSignal; /* no SA_RESTART: poll returns with EINTR */
  sigaction(SIGINT, &action, NULL);
  sigaction(SIGTERM, &action, NULL);

  struct pollfd fds[8];
  unsigned long counts[8] = {0};
  int count = argc - 1;
  for (int i = 0; i < count; ++i) {
    fds[i].fd = socket(AF_INET, SOCK_DGRAM, 0);
    fds[i].events = POLLIN;
    struct sockaddr_in local;
    memset(&local, 0, sizeof local);
    local.sin_family = AF_INET;
    local.sin_port = htons((unsigned short)atoi(argv[i + 1]));
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fds[i].fd < 0 || bind(fds[i].fd, (struct sockaddr *)&local, sizeof local) != 0) {
      perror("udp_sink");
      return 1;
    }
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
      if ((fds[i].revents & POLLIN) && recv(fds[i].fd, buffer, sizeof buffer, 0) >= 0) {
        ++counts[i];
      }
    }
  }
  for (int i = 0; i < count; ++i) {
    printf("%s%lu", i == 0 ? "" : " ", counts[i]);
  }
  printf("\n");
  return 0;
}

/* The floor of the RTP CPU benchmark: every datagram received on a port is sent on to a
 * destination unchanged, with one blocking recv and one send per datagram. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char **argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s listen_port dest_ip dest_port\n", argv[0]);
    return 1;
  }
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  struct sockaddr_in local = {0};
  local.sin_family = AF_INET;
  local.sin_port = htons((unsigned short)atoi(argv[1]));
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  struct sockaddr_in destination = {0};
  destination.sin_family = AF_INET;
  destination.sin_port = htons((unsigned short)atoi(argv[3]));
  if (fd < 0 || inet_pton(AF_INET, argv[2], &destination.sin_addr) != 1 ||
      bind(fd, (struct sockaddr *)&local, sizeof local) != 0) {
    perror("udp_echo");
    return 1;
  }
  unsigned char buffer[65536];
  for (;;) {
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n < 0) {
      perror("recv");
      return 1;
    }
    sendto(fd, buffer, (size_t)n, 0, (struct sockaddr *)&destination, sizeof destination);
  }
}

/* A libssh client with the library's default settings: logs in with a key, asks for remote forwards with
 * a NULL bind address (the library's default, sent as ""), prints what the server answered, then relays
 * the first forwarded channel to a local TCP service. Usage: libssh_forward HOST PORT USER KEYFILE
 * FORWARD_PORT LOCAL_PORT */
#include <libssh/libssh.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static int fail(ssh_session s, const char *what) {
  fprintf(stderr, "%s: %s\n", what, ssh_get_error(s));
  return 1;
}

int main(int argc, char **argv) {
  if (argc != 7) return 2;
  ssh_session s = ssh_new();
  int port = atoi(argv[2]);
  ssh_options_set(s, SSH_OPTIONS_HOST, argv[1]);
  ssh_options_set(s, SSH_OPTIONS_PORT, &port);
  ssh_options_set(s, SSH_OPTIONS_USER, argv[3]);
  if (ssh_connect(s) != SSH_OK) return fail(s, "connect");
  ssh_key key = NULL;
  if (ssh_pki_import_privkey_file(argv[4], NULL, NULL, NULL, &key) != SSH_OK) return fail(s, "key");
  if (ssh_userauth_publickey(s, NULL, key) != SSH_AUTH_SUCCESS) return fail(s, "auth");

  int bound = 0;
  if (ssh_channel_listen_forward(s, NULL, atoi(argv[5]), &bound) != SSH_OK) return fail(s, "listen_forward");
  printf("bound %d\n", bound);
  fflush(stdout);

  int dest = 0;
  ssh_channel ch = ssh_channel_open_forward_port(s, 30000, &dest, NULL, NULL);
  if (!ch) return fail(s, "accept forward");
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in local = {.sin_family = AF_INET, .sin_port = htons((unsigned short)atoi(argv[6]))};
  inet_pton(AF_INET, "127.0.0.1", &local.sin_addr);
  if (connect(fd, (struct sockaddr *)&local, sizeof local) != 0) return 1;
  char buf[16384];
  /* The visitor's bytes to the service until the visitor's end, then the answer back. */
  for (;;) {
    int n = ssh_channel_read(ch, buf, sizeof buf, 0);
    if (n <= 0) break;
    if (write(fd, buf, (size_t)n) != n) return 1;
  }
  shutdown(fd, SHUT_WR);
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    if (ssh_channel_write(ch, buf, (uint32_t)n) != n) return 1;
  }
  ssh_channel_send_eof(ch);
  ssh_channel_close(ch);
  printf("relayed\n");
  fflush(stdout);
  ssh_disconnect(s);
  ssh_free(s);
  return 0;
}

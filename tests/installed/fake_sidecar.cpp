// Stands in for the remote-assist sidecar: whatever it is given, it waits
// to be ended (a minute at most), writing nothing.
#include <unistd.h>

int main() {
  ::sleep(60);
  return 0;
}

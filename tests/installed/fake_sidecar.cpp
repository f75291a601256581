// Stands in for the remote-assist sidecar: whatever it is given, it waits
// to be ended (ten minutes at most, so that a check on an emulated machine,
// whose restarts take their time, still finds it running), writing nothing.
#include <unistd.h>

int main() {
  ::sleep(600);
  return 0;
}

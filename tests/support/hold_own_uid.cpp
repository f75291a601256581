// A uid of a test script's own: claims one (own_test_uid), prints it, and
// holds the claim until its input ends, which the script that started it
// beside itself closes by ending.
#include <unistd.h>

#include <iostream>

#include "tests/support/own_uid.h"

int main() {
  std::cout << vesk::testing::own_test_uid(0) << std::endl;
  char byte = 0;
  while (::read(STDIN_FILENO, &byte, 1) > 0) {
  }
  return 0;
}

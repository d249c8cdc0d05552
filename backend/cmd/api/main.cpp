#include <cstdio>

#include "vumo.h"

int main() {
  std::printf("%s\n", vumo_status_message(0));
  return 0;
}

// The program entry only forwards to the application library.
#include <cstdio>

int main() {
  std::puts("quorvexai: the command line is not built yet");
  return 0;
}
